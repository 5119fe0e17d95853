/*
 * Tests AssetbundleLoader against bundle files written into a packaged folder and a download
 * folder. A test typically writes a manifest and some small bundles, loads by path, and then
 * checks both the result and the captured log. The log matters because its "Load dependency" and
 * "bundlePath" lines show which bundles were walked, which were opened and in what order. Changing
 * the wording or order of the loader's log lines therefore breaks these tests.
 */
#include "AssetsFixture.h"

#include "engine/bundle/TextResource.h"
#include "engine/core/Errors.h"
#include "engine/scene/ObjectTemplate.h"

namespace assets_test {
namespace {

class AssetbundleLoaderTest : public AssetsTest {};

TEST_F(AssetbundleLoaderTest, OpensDependenciesDepthFirstThenTheBundleAndLoadsTheNamedAsset) {
    // A diamond: the entry needs a and b, and both of them need c. So c is reached twice but must
    // be opened only once.
    write_manifest(packaged(), {{"appres/entry/gameentry.tpl", {"appres/ui/a.tpl", "appres/ui/b.tpl"}},
                                {"appres/ui/a.tpl", {"appres/ui/c.tpl"}},
                                {"appres/ui/b.tpl", {"appres/ui/c.tpl"}}});
    for (auto name : {"a", "b", "c"})
        write_text_bundle(packaged(), std::string("appres/ui/") + name + ".tpl", name, name);
    engine::BundleWriter entry;
    entry.add_object_template(engine::ObjectTemplate("GameEntry", {{"name", "GameEntry"}}));
    write_bundle(packaged(), "appres/entry/gameentry.tpl", entry);

    // The request uses mixed case while the manifest and files use lower case. The "Load Res" line
    // keeps the caller's spelling, and the bundle lines show the lower-case path.
    auto loaded = AssetbundleLoader::LoadRes<engine::ObjectTemplate>("AppRes/Entry/GameEntry.tpl");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name(), "GameEntry");
    const std::string root = packaged();
    // The setup and manifest lines come first, once. After that "Load dependency" is logged on the
    // way down and "bundlePath" on the way back up: a, c, then c opened, then a opened. Under b, c
    // is logged again but has no second "bundlePath" line because it is already open.
    EXPECT_EQ(log->texts(), (std::vector<std::string>{
                                "ROOT_PATH:" + root,
                                "RootPath:" + root,
                                "manifestInfo:Android",
                                "assetbundleFile:" + root + "/Android",
                                "jar:file:///data/app/base.apk!/assets",
                                "Load Manifest Finished",
                                "Load Res: AppRes/Entry/GameEntry.tpl",
                                "Load dependency: appres/ui/a.tpl",
                                "Load dependency: appres/ui/c.tpl",
                                "bundlePath:" + root + "/appres/ui/c.tpl",
                                "bundlePath:" + root + "/appres/ui/a.tpl",
                                "Load dependency: appres/ui/b.tpl",
                                "Load dependency: appres/ui/c.tpl",
                                "bundlePath:" + root + "/appres/ui/b.tpl",
                                "bundlePath:" + root + "/appres/entry/gameentry.tpl",
                            }));

    // Served from the cache the second time: the walk is logged again, nothing is opened.
    log->clear();
    EXPECT_EQ(AssetbundleLoader::LoadRes<engine::ObjectTemplate>("AppRes/Entry/GameEntry.tpl"), loaded);
    // No manifest or "bundlePath" line may appear, which shows that neither the manifest nor a
    // bundle was read again.
    EXPECT_EQ(log->texts(),
              (std::vector<std::string>{"Load Res: AppRes/Entry/GameEntry.tpl", "Load dependency: appres/ui/a.tpl",
                                        "Load dependency: appres/ui/c.tpl", "Load dependency: appres/ui/b.tpl",
                                        "Load dependency: appres/ui/c.tpl"}));
}

TEST_F(AssetbundleLoaderTest, TheRecordAloneChoosesTheDownloadedOrThePackagedCopy) {
    // Each copy of the bundle contains the name of its own folder kind, so the loaded text tells
    // which file was read. An expected nullopt means the load gives nothing.
    struct Case {
        const char* what;
        bool version_manager;
        std::vector<std::string> recorded;
        bool packaged_file, downloaded_file;
        std::optional<std::string> expected;
    };
    // The fourth case has a good packaged file that must still not be used, because the record
    // points to the download folder. In the fifth the recorded name differs from the bundle name
    // only in case, and that does not count as recorded.
    const std::vector<Case> cases = {
        {"no version manager", false, {}, true, true, "packaged"},
        {"not recorded", true, {"appres/other.bytes"}, true, true, "packaged"},
        {"recorded", true, {"appres/hybrid/game.dll.bytes"}, true, true, "downloaded"},
        {"recorded, file missing: no fall-back", true, {"appres/hybrid/game.dll.bytes"}, true, false, std::nullopt},
        {"recorded under the mixed-case name only", true, {"AppRes/Hybrid/Game.dll.bytes"}, true, true, "packaged"},
    };
    const std::string bundle = "appres/hybrid/game.dll.bytes";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        DownloadConfig::downLoadPath = data();
        // The cases share both folders. Without the removal, the downloaded file of the third case
        // would still be there for the fourth, which needs it missing.
        engine::files::remove(packaged() + "/" + bundle);
        engine::files::remove(data() + "/" + bundle);
        write_manifest(packaged(), {{bundle, {}}});
        if (c.packaged_file) write_text_bundle(packaged(), bundle, "game.dll", "packaged");
        if (c.downloaded_file) write_text_bundle(data(), bundle, "game.dll", "downloaded");
        if (c.version_manager) record_downloaded(c.recorded);
        auto asset = AssetbundleLoader::LoadRes<engine::TextResource>("appres/hybrid/game.dll.bytes");
        // An absent asset becomes nullopt, so it cannot be confused with an asset whose text is
        // empty.
        EXPECT_EQ(asset ? std::optional<std::string>(asset->text()) : std::nullopt, c.expected);
    }
}

// Only the download folder gets a manifest, so the load can succeed only by reading that one. The
// record names "Android" alone, so the bundle itself still comes from the packaged folder.
TEST_F(AssetbundleLoaderTest, TheManifestComesFromTheDownloadFolderWhenRecorded) {
    write_manifest(data(), {{"appres/x.bytes", {}}});
    write_text_bundle(packaged(), "appres/x.bytes", "x", "x");
    record_downloaded({"Android"});
    EXPECT_TRUE(AssetbundleLoader::LoadRes<engine::TextResource>("appres/x.bytes"));
    EXPECT_TRUE(log->contains("assetbundleFile:" + data() + "/Android"));
}

TEST_F(AssetbundleLoaderTest, AMissingManifestFailsTheCallAndIsTriedAgainWithTheKeySetAgain) {
    // No manifest exists yet. The load must throw, and the failure must not be remembered, as the
    // same call succeeds once the file is written.
    EXPECT_THROW(AssetbundleLoader::LoadRes<engine::TextResource>("appres/x.bytes"), engine::NullReferenceError);
    EXPECT_FALSE(log->contains("Load Manifest Finished"));
    write_manifest(packaged(), {{"appres/x.bytes", {}}});
    write_text_bundle(packaged(), "appres/x.bytes", "x", "x");
    // The second try starts with no bundle key in the engine, so the loader has to set it again
    // and cannot count on having done so in the failed call.
    engine::TestAccess::forget_bundle_key();
    EXPECT_TRUE(AssetbundleLoader::LoadRes<engine::TextResource>("appres/x.bytes"));
}

TEST_F(AssetbundleLoaderTest, AManifestBundleWithoutAManifestYieldsNothingEachTime) {
    // The manifest file opens and has an asset of the expected name, but it is a text and not a
    // manifest.
    write_text_bundle(packaged(), "Android", "BundleManifest", "not a manifest");
    write_text_bundle(packaged(), "appres/x.bytes", "x", "x");
    EXPECT_EQ(AssetbundleLoader::LoadAssetBundleDependcy("appres/x.bytes"), nullptr);
    EXPECT_EQ(AssetbundleLoader::LoadRes<engine::TextResource>("appres/x.bytes"), nullptr);
    // One line for each of the two calls: an empty result is not cached as a loaded manifest.
    // LoadRes also gives up before it logs its own "Load Res" line.
    EXPECT_EQ(log->count("Load Manifest Finished"), 2u);
    EXPECT_FALSE(log->contains("Load Res: appres/x.bytes"));
}

TEST_F(AssetbundleLoaderTest, MissingBundlesAssetsAndNamesFailAsTheyShould) {
    // The dependency appres/gone.bytes is listed here but never written.
    write_manifest(packaged(), {{"appres/a.bytes", {"appres/gone.bytes"}}});
    write_text_bundle(packaged(), "appres/a.bytes", "a", "a");
    write_text_bundle(packaged(), "appres/noname", "noname", "n");

    // A dependency that does not open stops nothing.
    EXPECT_TRUE(AssetbundleLoader::LoadRes<engine::TextResource>("appres/a.bytes"));
    // Another type, another name: nothing, without a line of its own.
    log->clear();
    // The first load finds the bundle but asks for the wrong asset type; the second names a bundle
    // that has no file yet.
    EXPECT_EQ(AssetbundleLoader::LoadRes<engine::ObjectTemplate>("appres/a.bytes"), nullptr);
    EXPECT_EQ(AssetbundleLoader::LoadRes<engine::TextResource>("appres/b.bytes"), nullptr);
    // Filtering by the three usual prefixes must leave the log unchanged, so any extra line about
    // the failures would break the equality.
    EXPECT_EQ(lines_starting({"Load Res: ", "Load dependency: ", "bundlePath:"}), log->texts());
    // No "." after the last "/": the bundle opens, then the name fails.
    EXPECT_THROW(AssetbundleLoader::LoadRes<engine::TextResource>("appres/noname"), engine::ArgumentOutOfRangeError);
    EXPECT_TRUE(log->contains("bundlePath:" + packaged() + "/appres/noname"));

    // An empty cache entry is tried again.
    write_text_bundle(packaged(), "appres/b.bytes", "b", "b");
    EXPECT_TRUE(AssetbundleLoader::LoadRes<engine::TextResource>("appres/b.bytes"));
}

TEST_F(AssetbundleLoaderTest, ACycleInTheManifestEndsWithAnErrorLineAndSharedBundlesAreWalkedPerBranch) {
    // A dependency is cut only when it is already on the current path, not when it was merely seen
    // before. From a the walk enters b, cuts b -> a, enters c and cuts c -> b. Back at a it enters
    // c again, then b, and cuts both b -> a and b -> c. That makes four cuts, with b -> a reported
    // twice.
    write_manifest(packaged(), {{"a.x", {"b.x", "c.x"}}, {"b.x", {"a.x", "c.x"}}, {"c.x", {"b.x"}}});
    for (auto name : {"a", "b", "c"}) write_text_bundle(packaged(), std::string(name) + ".x", name, name);
    EXPECT_TRUE(AssetbundleLoader::LoadRes<engine::TextResource>("A.x"));
    EXPECT_EQ(lines_starting({"Load dependency: ", "Dependency cycle: "}),
              (std::vector<std::string>{"Load dependency: b.x", "Dependency cycle: b.x -> a.x", "Load dependency: c.x",
                                        "Dependency cycle: c.x -> b.x", "Load dependency: c.x", "Load dependency: b.x",
                                        "Dependency cycle: b.x -> a.x", "Dependency cycle: b.x -> c.x"}));
    EXPECT_TRUE(log->contains(engine::Severity::Error, "Dependency cycle: b.x -> a.x"));

    // The operator sees each one in the engine's log also while the game's log is off.
    Debug::EnableLog = false;
    log->clear();
    EXPECT_TRUE(AssetbundleLoader::LoadRes<engine::TextResource>("A.x"));
    // The whole log is compared, so with the game's log off nothing but these four engine warnings
    // may remain, in the order of the cuts above.
    EXPECT_EQ(log->lines(), (std::vector<engine::CaptureSink::Line>{
                                {engine::Severity::Warning, "Dependency cycle in the bundle manifest: b.x -> a.x"},
                                {engine::Severity::Warning, "Dependency cycle in the bundle manifest: c.x -> b.x"},
                                {engine::Severity::Warning, "Dependency cycle in the bundle manifest: b.x -> a.x"},
                                {engine::Severity::Warning, "Dependency cycle in the bundle manifest: b.x -> c.x"}}));
}

TEST_F(AssetbundleLoaderTest, AChainOfAHundredThousandStepsIsWalkedWithoutRecursionAndItsCycleCut) {
    constexpr int kSteps = 100000;
    std::vector<engine::BundleManifest::Entry> chain;
    // The modulo closes the ring: the last entry, b99999, depends on (99999 + 1) % 100000 = 0,
    // which is b0. A walk that used one stack frame per step could overflow the stack at this
    // depth.
    for (int i = 0; i < kSteps; ++i)
        chain.push_back({"b" + std::to_string(i), {"b" + std::to_string((i + 1) % kSteps)}});
    write_manifest(packaged(), std::move(chain));
    EXPECT_EQ(AssetbundleLoader::LoadAssetBundleDependcy("b0"), nullptr) << "no bundle file exists";
    EXPECT_EQ(log->count("Load dependency: b1"), 1u);
    // One less than the number of bundles, because b0 is the requested bundle and is cut when the
    // ring comes back to it, so it is never logged as a dependency.
    EXPECT_EQ(lines_starting({"Load dependency: "}).size(), std::size_t(kSteps - 1));
    EXPECT_EQ(lines_starting({"Dependency cycle: "}),
              std::vector<std::string>{"Dependency cycle: b" + std::to_string(kSteps - 1) + " -> b0"});
    // Opened deepest first, the bundle itself last.
    auto opened = lines_starting({"bundlePath:"});
    // Every bundle is tried once, b0 included, although none of the files exists. A failed open
    // does not stop the rest.
    ASSERT_EQ(opened.size(), std::size_t(kSteps));
    EXPECT_EQ(opened.front(), "bundlePath:" + packaged() + "/b" + std::to_string(kSteps - 1));
    EXPECT_EQ(opened.back(), "bundlePath:" + packaged() + "/b0");
}

TEST_F(AssetbundleLoaderTest, ACachedBundleThatWasUnloadedIsOpenedAgain) {
    write_manifest(packaged(), {{"appres/x.bytes", {}}});
    write_text_bundle(packaged(), "appres/x.bytes", "x", "x");
    auto first = AssetbundleLoader::LoadAssetBundleDependcy("appres/x.bytes");
    ASSERT_TRUE(first);
    // The loader's cache still holds this bundle, but it is no longer loaded. The next call has to
    // notice that and not hand out the dead one.
    first->unload(true);
    auto second = AssetbundleLoader::LoadAssetBundleDependcy("appres/x.bytes");
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(second->is_loaded());
    // Two "bundlePath" lines for the same file show that it was really opened a second time.
    EXPECT_EQ(log->count("bundlePath:" + packaged() + "/appres/x.bytes"), 2u);
}

TEST_F(AssetbundleLoaderTest, TheFoldersAreTakenAtFirstUseAndMayBeReassigned) {
    EXPECT_EQ(AssetbundleLoader::ROOT_PATH(), packaged());
    // This first read fixes the download folder, so the later change to DownloadConfig must have
    // no effect. Without this call before the change, the test would prove nothing.
    EXPECT_EQ(AssetbundleLoader::Download_Path(), data());
    DownloadConfig::downLoadPath = "/elsewhere";
    EXPECT_EQ(AssetbundleLoader::Download_Path(), data());
    // Unlike the download folder, the root is changed through its setter, and here before this
    // test loads anything, so the manifest is looked for in the new folder.
    AssetbundleLoader::set_ROOT_PATH(dir.str() + "/other");
    EXPECT_TRUE(log->contains("ROOT_PATH:" + dir.str() + "/other"));
    write_manifest(dir.str() + "/other", {});
    // The manifest is empty and the bundle has no file, so nothing is loaded. The call is made for
    // the manifest line checked next.
    EXPECT_EQ(AssetbundleLoader::LoadRes<engine::TextResource>("x.bytes"), nullptr);
    EXPECT_TRUE(log->contains("assetbundleFile:" + dir.str() + "/other/Android"));
}

}  // namespace
}  // namespace assets_test
