/*
 * Drives SimpleLoader and the SpriteAltasMgr component against small bundles written to a
 * temporary packaged folder. The fixture lays down an empty manifest and two bundles, and the
 * tests then ask for them by mixed-case resource paths and check the objects returned as well as
 * the log. The log matters as much as the results, since its lines show which bundle file was
 * opened and how often. The component registry and the atlas request handlers are shared by the
 * whole process, so what a test registers there outlives its scene objects.
 */
#include "AssetsFixture.h"

#include "engine/bundle/SpriteAtlas.h"
#include "engine/scene/ComponentRegistry.h"
#include "game/assets/AssetComponents.h"
#include "game/assets/SimpleLoader.h"
#include "game/assets/SpriteAltasMgr.h"

namespace assets_test {
namespace {

// Bundle files are written under lower-case names while the tests ask with capitals, so the loads
// succeed only if the loader lowers the path before it looks for the file.
class SimpleLoaderTest : public AssetsTest {
protected:
    SimpleLoaderTest() {
        write_manifest(packaged(), {});
        engine::BundleWriter entry;
        entry.add_object_template(
            engine::ObjectTemplate("GameEntry", {{"name", "GameEntry"}, {"children", {{{"name", "Panel"}}}}}));
        write_bundle(packaged(), "appres/entry/gameentry.tpl", entry);
        engine::BundleWriter icon;
        // One RGBA pixel takes 1 * 1 * 4 = 4 bytes; with another byte count the sprite would not
        // load.
        icon.add_sprite(engine::Sprite("Icon", {engine::ImageEncoding::Rgba8, 1, 1}, {1, 2, 3, 4}));
        write_bundle(packaged(), "appres/ui/icon.sprite", icon);
    }
};

TEST_F(SimpleLoaderTest, InstantiatesTheEntryTemplateUnderItsParent) {
    auto* parent = scene().create_object("Launcher");
    auto* made = SimpleLoader::InstantiateSceneObject("AppRes/Entry/GameEntry", parent, engine::kObjectTemplateSuffix);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name(), "GameEntry");
    EXPECT_EQ(made->parent(), parent);
    EXPECT_TRUE(made->find("Panel"));
    EXPECT_TRUE(log->contains("bundlePath:" + packaged() + "/appres/entry/gameentry.tpl"));
    // A null parent is accepted, and the object then stands outside "Launcher", which the child
    // count below relies on.
    EXPECT_TRUE(SimpleLoader::InstantiateMesh("AppRes/Entry/GameEntry", nullptr, ".tpl"));
    // A suffix without its "." names another bundle.
    EXPECT_EQ(SimpleLoader::InstantiateSceneObject("AppRes/Entry/GameEntry", parent, "tpl"), nullptr);
    // Still one child: the failed call left nothing half-made under the parent.
    EXPECT_EQ(parent->child_count(), 1u);
}

// Gives the registry one type it can make, so known and unknown components can be mixed on one
// object.
struct Probe : engine::Component {};

TEST_F(SimpleLoaderTest, ComponentsOfUnknownTypesAreNamedAndLeftOutAndTheObjectIsStillMade) {
    engine::ComponentRegistry::instance().add<Probe>("Probe");
    engine::BundleWriter writer;
    writer.add_object_template(engine::ObjectTemplate(
        "Mixed",
        {{"name", "Mixed"},
         {"components", {{{"type", "GameMain"}}, {{"type", "Probe"}}}},
         {"children", {{{"name", "Panel"}, {"components", {{{"type", "GamePanel"}}, {{"type", "Probe"}}}}}}}}));
    write_bundle(packaged(), "appres/entry/mixed.tpl", writer);
    Debug::EnableLog = false;  // the lines are the engine's, written whatever the switch says

    auto* made = SimpleLoader::InstantiateSceneObject("AppRes/Entry/Mixed", nullptr, engine::kObjectTemplateSuffix);
    ASSERT_TRUE(made);
    // Two components were listed and one type is known, so 2 - 1 = 1 remains.
    EXPECT_EQ(made->components().size(), 1u);
    EXPECT_TRUE(made->get_component<Probe>());
    ASSERT_TRUE(made->find("Panel"));
    EXPECT_TRUE(made->find("Panel")->get_component<Probe>());
    using Line = engine::CaptureSink::Line;
    // The whole log is compared, so this also proves that nothing else was written. There is one
    // line for each unknown component, the parent's before the child's, and the child is named by
    // its path, Mixed/Panel.
    EXPECT_EQ(log->lines(),
              (std::vector<Line>{
                  {engine::Severity::Error,
                   "Unknown component type GameMain on Mixed in AppRes/Entry/Mixed.tpl: the object is made without it"},
                  {engine::Severity::Error,
                   "Unknown component type GamePanel on Mixed/Panel in AppRes/Entry/Mixed.tpl: the object is made "
                   "without it"}}));
    engine::ComponentRegistry::instance().remove("Probe");
}

TEST_F(SimpleLoaderTest, InstantiateSpriteReturnsANewCopyEachTime) {
    auto first = SimpleLoader::InstantiateSprite("AppRes/UI/Icon", ".sprite");
    auto second = SimpleLoader::InstantiateSprite("AppRes/UI/Icon", ".sprite");
    auto loaded = SimpleLoader::Load<engine::Sprite>("AppRes/UI/Icon.sprite");
    ASSERT_TRUE(first && second && loaded);
    // These compare the objects, not their content: a caller may change its sprite without
    // touching the loaded asset or another caller's copy.
    EXPECT_NE(first, second);
    EXPECT_NE(first, loaded);
    EXPECT_EQ(first->bytes(), loaded->bytes());
    EXPECT_EQ(SimpleLoader::InstantiateSprite("AppRes/UI/None", ".sprite"), nullptr);
}

TEST_F(SimpleLoaderTest, LoadTextReadsTheRecordedFolderByTheUnchangedPath) {
    engine::files::create_directories(packaged() + "/Config");
    engine::files::create_directories(data() + "/Config");
    // The two files differ in content, so the text that comes back tells which folder was read.
    engine::files::write_atomic(packaged() + "/Config/A.txt", std::string("packaged"));
    engine::files::write_atomic(data() + "/Config/A.txt", std::string("downloaded"));
    EXPECT_EQ(SimpleLoader::LoadText("Config/A.txt"), "packaged");  // no version manager yet
    // Recorded names are matched with regard to case here, unlike bundle names: the lower-case
    // entry does not cover Config/A.txt, so the packaged file is still read.
    record_downloaded({"config/a.txt"});
    EXPECT_EQ(SimpleLoader::LoadText("Config/A.txt"), "packaged");
    record_downloaded({"Config/A.txt"});
    EXPECT_EQ(SimpleLoader::LoadText("Config/A.txt"), "downloaded");
    EXPECT_EQ(SimpleLoader::LoadText("Config/B.txt"), std::nullopt);
    EXPECT_TRUE(log->contains(engine::Severity::Info, packaged() + "/Config/B.txt not exist"));
}

TEST_F(SimpleLoaderTest, SpriteAltasMgrAnswersAtlasRequestsFromTheBundles) {
    RegisterAssetComponents();
    ASSERT_TRUE(engine::ComponentRegistry::instance().has("SpriteAltasMgr"));
    engine::BundleWriter atlas;
    atlas.add_atlas(engine::SpriteAtlas("Common", {}));
    write_bundle(packaged(), "appres/altas/common.atlas", atlas);
    scene().load(nlohmann::json{{"objects", {{{"name", "Atlases"}, {"components", {{{"type", "SpriteAltasMgr"}}}}}}}});
    // The handler is in place once a frame has run, so the requests must come after this.
    frames(1);
    ASSERT_EQ(engine::SpriteAtlases::handler_count(), 1u);

    std::vector<std::shared_ptr<engine::SpriteAtlas>> answers;
    auto keep = [&answers](std::shared_ptr<engine::SpriteAtlas> given) { answers.push_back(std::move(given)); };
    engine::SpriteAtlases::request("Common", keep);
    engine::SpriteAtlases::request("Common", keep);
    engine::SpriteAtlases::request("Nope", keep);
    // No frame runs between the requests and this check, so the answers have to arrive within the
    // request calls. The unknown atlas is answered too, with null.
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(answers[0]->name(), "Common");
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(answers[2], nullptr);
    EXPECT_EQ(log->count("Altas Common"), 2u);
    // Two requests were logged but the bundle path once, so the second answer reused the opened
    // bundle.
    EXPECT_EQ(log->count("bundlePath:" + packaged() + "/appres/altas/common.atlas"), 1u);

    // A late-bound sprite shown later finds its atlas through the same path.
    auto icon = std::make_shared<engine::Sprite>("Icon", engine::ImageInfo{engine::ImageEncoding::Rgba8, 1, 1},
                                                 std::vector<std::uint8_t>{0, 0, 0, 0}, "Common");
    EXPECT_EQ(icon->atlas(), answers[0]);
}

}  // namespace
}  // namespace assets_test
