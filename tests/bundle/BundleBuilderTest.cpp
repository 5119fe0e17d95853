/*
 * Tests the bundle builder twice over: as library calls, and as the publish command run in a child
 * process. The fixture writes a small resource tree, which is scanned into resources with their
 * dependencies, built into encrypted bundles plus a manifest, and then opened again with the
 * engine's own reader. The command tests go on to the folders laid out for the server, the package
 * and on-demand downloads, and check the version list in each and the signatures beside the served
 * ones.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "BundleTestData.h"
#include "engine/bundle/TextResource.h"
#include "engine/fs/Files.h"
#include "game/update/ListMetadata.h"
#include "support/EngineFixture.h"
#include "support/TestPaths.h"
#include "tools/bundles/BundleBuilder.h"
#include "tools/sign/ModuleSigner.h"

using namespace bundle_test;
using tools::bundles::ResourceKind;

namespace {

// The temporary folder takes its file content as a string, so the image bytes are copied over by
// range, which keeps the zero bytes that a PNG contains.
std::string png_text(std::uint32_t w, std::uint32_t h) {
    auto bytes = png(w, h);
    return std::string(bytes.begin(), bytes.end());
}

// The tree holds seven resources: two templates, a code file, an icon, an atlas and the atlas's
// two parts. The icon's .meta.json and the .git folder must not be counted among them.
class BundleBuilderTest : public testing_support::SystemTest {
protected:
    BundleBuilderTest() {
        // The reader takes its key from this process-wide setting, while the builder is handed the
        // key as an argument; both must be the same for the built bundles to open.
        engine::Bundles::set_key(kKey);
        // Three references name two resources: "panel" and "again" differ in case alone and must
        // end up as one dependency.
        res.write("AppRes/Entry/GameEntry.tpl.json",
                  R"({"name": "GameEntry", "components": [{"type": "GameMain", "fields": {
                      "panel": {"$asset": "AppRes/UI/Panel.tpl"}, "code": {"$asset": "AppRes/Hybrid/Game.dll.bytes"},
                      "again": {"$asset": "appres/ui/panel.tpl"}}}]})");
        res.write("AppRes/UI/Panel.tpl.json", R"({"name": "Panel", "children": [{"name": "Icon"}]})");
        // The literal is split because \x takes in every hex digit that follows, and the E of ELF
        // is one. The length is 1 + 8 = 9 bytes.
        res.write("AppRes/Hybrid/Game.dll.bytes", std::string("\x7f"
                                                              "ELF code",
                                                              9));
        res.write("AppRes/UI/Icon.png", png_text(16, 8));
        res.write("AppRes/UI/Icon.png.meta.json", R"({"atlas": "Common"})");
        // Shows both ways to list a sprite: a bare path takes its name from the file, here "a",
        // while an object gives its own, here "Big".
        res.write("AppRes/Altas/Common.atlas.json",
                  R"({"sprites": ["parts/a.png", {"name": "Big", "file": "parts/b.png"}]})");
        res.write("AppRes/Altas/parts/a.png", png_text(2, 2));
        res.write("AppRes/Altas/parts/b.png", png_text(64, 32));
        // Has no suffix, which would stop the build if the scan went into this folder.
        res.write(".git/config", "not a resource");
    }

    testing_support::TempDir res;
    testing_support::TempDir out;
};

TEST_F(BundleBuilderTest, BuildsOneBundlePerResourceAndTheManifestOfTheirReferences) {
    auto resources = tools::bundles::scan_resources(res.str());
    std::map<std::string, tools::bundles::Resource> by_bundle;
    for (const auto& resource : resources) by_bundle[resource.bundle] = resource;
    ASSERT_EQ(by_bundle.size(), 7u);  // the atlas parts are resources of their own too
    const auto& entry = by_bundle.at("appres/entry/gameentry.tpl");
    EXPECT_EQ(entry.path, "AppRes/Entry/GameEntry.tpl");
    EXPECT_EQ(entry.asset, "GameEntry");
    EXPECT_EQ(entry.kind, ResourceKind::ObjectTemplate);
    EXPECT_EQ(entry.dependencies, (std::vector<std::string>{"appres/ui/panel.tpl", "appres/hybrid/game.dll.bytes"}));
    // Only the last suffix is dropped from the asset name, while the bundle name keeps the full
    // file name in lower case.
    EXPECT_EQ(by_bundle.at("appres/hybrid/game.dll.bytes").asset, "Game.dll");
    EXPECT_EQ(by_bundle.at("appres/altas/common.atlas").kind, ResourceKind::SpriteAtlas);
    EXPECT_EQ(by_bundle.at("appres/ui/icon.png").kind, ResourceKind::Sprite);

    auto built = tools::bundles::build_bundles(resources, out.str(), kKey);
    // The manifest's bundle comes last in the result, and its name is also its file name in the
    // output folder.
    ASSERT_EQ(built.back().name, "Android");
    auto manifest_bundle = engine::Bundle::open(out.str() + "/Android");
    ASSERT_TRUE(manifest_bundle);
    auto manifest = manifest_bundle->load_asset<engine::BundleManifest>(engine::BundleManifest::kAssetName);
    ASSERT_TRUE(manifest);
    // Seven again: the manifest does not list its own bundle.
    EXPECT_EQ(manifest->get_all_bundles().size(), 7u);
    EXPECT_EQ(manifest->get_direct_dependencies("AppRes/Entry/GameEntry.tpl"), entry.dependencies);

    auto open = [&](const std::string& bundle) { return engine::Bundle::open(out.str() + "/" + bundle); };
    auto entry_template = open("appres/entry/gameentry.tpl")->load_asset<engine::ObjectTemplate>("GameEntry");
    ASSERT_TRUE(entry_template);
    // The template keeps the reference as it was written; the lower-case form appears in the
    // manifest's dependencies.
    EXPECT_EQ(entry_template->tree()["components"][0]["fields"]["panel"]["$asset"], "AppRes/UI/Panel.tpl");
    EXPECT_EQ(open("appres/hybrid/game.dll.bytes")->load_asset<engine::TextResource>("game.dll")->text(),
              std::string("\x7f"
                          "ELF code",
                          9));
    auto icon = open("appres/ui/icon.png")->load_asset<engine::Sprite>("Icon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width(), 16u);
    EXPECT_EQ(icon->atlas_tag(), std::optional<std::string>("Common"));
    auto atlas = open("appres/altas/common.atlas")->load_asset<engine::SpriteAtlas>("Common");
    ASSERT_TRUE(atlas);
    ASSERT_EQ(atlas->sprite_count(), 2u);
    EXPECT_EQ(atlas->get_sprite("Big")->width(), 64u);
    EXPECT_TRUE(atlas->get_sprite("a"));

    // Rebuilding unchanged resources gives the same files, so their list MD5s stay.
    std::string before = engine::files::md5_file_hex(out.str() + "/appres/entry/gameentry.tpl");
    tools::bundles::build_bundles(tools::bundles::scan_resources(res.str()), out.str(), kKey);
    EXPECT_EQ(engine::files::md5_file_hex(out.str() + "/appres/entry/gameentry.tpl"), before);
}

// Puts one faulty file at a time into the sound tree and removes it afterwards, so a case cannot
// fail because of the one before. The path in "two paths, one bundle" differs from the fixture's
// code file in case alone, so both lead to the bundle appres/hybrid/game.dll.bytes.
TEST_F(BundleBuilderTest, FaultyResourceFoldersStopTheBuildNamingTheFile) {
    struct Case {
        const char* what;
        std::string file, content, message;
    };
    const std::vector<Case> cases = {
        {"a reference to nothing", "AppRes/X.tpl.json", R"({"a": {"$asset": "AppRes/None.tpl"}})", "names no resource"},
        {"malformed JSON", "AppRes/X.tpl.json", "{", "not valid JSON"},
        {"two paths, one bundle", "appres/hybrid/game.dll.bytes", "x", "name the same bundle"},
        {"not an image", "AppRes/Bad.png", "GIF89a", "not a PNG or binary PPM image"},
        {"no suffix", "AppRes/README", "x", "needs a suffix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = res.write(c.file, c.content);
        try {
            tools::bundles::build_bundles(tools::bundles::scan_resources(res.str()), out.str(), kKey);
            // Records the failure without leaving the test, so the faulty file is still removed
            // below.
            ADD_FAILURE() << "no error";
        } catch (const tools::bundles::BuildError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        std::filesystem::remove(file);
    }
}

// The exit status and the combined output of one run; a status of -1 means that the command could
// not be started or did not exit normally.
struct Run {
    int status;
    std::string output;
};
// Runs the command through the shell with its error stream joined to its output, so one string
// holds the messages of both. The arguments are not quoted, so paths in them must be free of
// spaces and shell characters.
Run publish(const std::string& arguments) {
    std::string command = std::string(TORVA_BINARY_DIR) + "/bin/publish " + arguments + " 2>&1";
    Run run{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, got);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(BundleBuilderTest, TheCommandTakesTheKeyFromAFileAndLaysOutEveryFolderWithItsList) {
    testing_support::TempDir work;
    // The key file ends in a newline, which must not count as part of the key.
    std::string key_file = work.write("bundle.key", kKey + "\n");
    std::string base = "bundles --resources " + res.str() + " --out " + work.str() + "/built ";

    // The two refusals differ in status: 2 for arguments the command does not accept, 1 for a key
    // file whose content is no good. Neither the bad key nor, further down, the good one may show
    // up in the output.
    auto refused = publish(base + "--key " + kKey);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.output.find("not taken from the command line"), std::string::npos);
    auto bad_key = publish(base + "--key-file " + work.write("bad.key", "short-Secret"));
    EXPECT_EQ(bad_key.status, 1);
    EXPECT_EQ(bad_key.output.find("short-Secret"), std::string::npos) << bad_key.output;
    EXPECT_EQ(publish("bundles --help").status, 0);

    auto made = publish(base + "--key-file " + key_file + " --version 1.0.3.1 --server-out " + work.str() +
                        "/server --packaged-out " + work.str() + "/packaged --on-demand-out " + work.str() + "/async");
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(made.output.find(kKey), std::string::npos);
    // The server and on-demand folders hold the bundles at their root, while the packaged folder
    // has them one level down in Android, beside VersionFile.
    for (auto file : {"/server/Android", "/server/appres/entry/gameentry.tpl", "/packaged/Android/Android",
                      "/packaged/Android/appres/ui/icon.png", "/async/appres/altas/common.atlas"})
        EXPECT_TRUE(engine::files::is_file(work.str() + file)) << file;
    std::string manifest_md5 = engine::files::md5_file_hex(work.str() + "/built/Android");
    std::string server_list = engine::files::read_text(work.str() + "/server/Version.txt");
    EXPECT_EQ(server_list.rfind("version,1.0.3.1\n", 0), 0u);
    // In the server list another field follows the MD5, hence the comma; in the packaged list the
    // line ends right after it.
    EXPECT_NE(server_list.find("\nAndroid," + manifest_md5 + ","), std::string::npos) << server_list;
    EXPECT_NE(engine::files::read_text(work.str() + "/packaged/VersionFile/Version.txt")
                  .find("\nAndroid," + manifest_md5 + "\n"),
              std::string::npos);
    std::string on_demand_list = engine::files::read_text(work.str() + "/async/Version_async.txt");
    EXPECT_NE(on_demand_list.find("\nappres/entry/gameentry.tpl,"), std::string::npos) << on_demand_list;
    EXPECT_FALSE(engine::files::exists(work.str() + "/async/Version.txt"));
}

TEST_F(BundleBuilderTest, WithAListKeyTheServedListsAreSignedAndThePackagedOneIsNot) {
    testing_support::TempDir work;
    std::string key_file = work.write("bundle.key", kKey + "\n");
    const std::string list_key = work.str() + "/lists.pem";
    tools::write_private_key_file(list_key, tools::generate_signing_key(tools::KeyPurpose::Lists).private_pem);
    std::string base = "bundles --resources " + res.str() + " --out " + work.str() + "/built --key-file " + key_file +
                       " --version 1.0.3.1 ";

    // A list key with a packaged folder as the sole target, and without an expiry, is refused as a
    // usage error.
    EXPECT_EQ(publish(base + "--packaged-out " + work.str() + "/packaged --list-key " + list_key).status, 2);
    auto made =
        publish(base + "--server-out " + work.str() + "/server --packaged-out " + work.str() +
                "/packaged --on-demand-out " + work.str() + "/async --list-key " + list_key + " --expires-in 1d");
    ASSERT_EQ(made.status, 0) << made.output;
    for (auto [file, name] : {std::pair{"/server/Version.txt.sig", "Version.txt"},
                              std::pair{"/async/Version_async.txt.sig", "Version_async.txt"}}) {
        // The signature file carries readable metadata. It names the list it belongs to, and its
        // lifetime must match the option: 1d gives 24 * 3600 = 86400 seconds.
        auto reading = list_metadata::read(engine::files::read_text(work.str() + file));
        ASSERT_TRUE(reading.ok()) << file << ": " << reading.error;
        EXPECT_EQ(reading.metadata->list_name, name);
        EXPECT_EQ(reading.metadata->expires - reading.metadata->published, 24 * 3600);
    }
    EXPECT_FALSE(engine::files::exists(work.str() + "/packaged/VersionFile/Version.txt.sig"));
}

}  // namespace
