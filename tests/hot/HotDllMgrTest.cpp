/*
 * Drives the loader of hot code modules through both of its sources: packaged bundles read by
 * InitAot, and single files fetched by StartDownLoad. Both put module bytes into the loader's
 * table, from which the metadata modules are supplemented first and the game module is loaded
 * last. The tests mainly compare captured log lines, whose order shows the order of the steps, and
 * use the probe counters and the component registry to show whether module code ran. The fixture
 * must configure the public key before a load, since signatures are checked against it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "HotModules.h"
#include "engine/bundle/Bundle.h"
#include "engine/bundle/BundleManifest.h"
#include "engine/bundle/BundleWriter.h"
#include "engine/bundle/TextResource.h"
#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/hot/HotRuntime.h"
#include "engine/scene/ComponentRegistry.h"
#include "game/assets/AssetbundleLoader.h"
#include "game/assets/SimpleLoader.h"
#include "game/hot/HotDllMgr.h"
#include "game/launch/Debug.h"
#include "game/launch/GameDefine.h"
#include "game/launch/Launcher.h"
#include "probe/HotProbe.h"
#include "support/EngineFixture.h"
#include "support/TestHttpServer.h"
#include "support/TestPaths.h"

using namespace hot_test;

// Reaches the loader's private table and address rule.
struct HotDllMgrTestAccess {
    // Puts bytes straight into the loader's table, replacing an entry of the same name, so LoadAot
    // can be tested without bundles or downloads.
    static void store(const std::string& name, Bytes bytes) { HotDllMgr::s_assetDatas[name] = std::move(bytes); }
    static std::string web_request_path(const std::string& asset) { return HotDllMgr::GetWebRequestPath(asset); }
};

namespace {

// The order in which InitAot reads the modules: metadata first, the game module last. The download
// path uses a different order.
const std::vector<std::string> kAllNames = {"corelib.dll", "corelib.system.dll", "corelib.system.core.dll", "tasks.dll",
                                            "game.dll"};

class HotDllMgrTest : public testing_support::EngineTest {
protected:
    HotDllMgrTest() {
        DeploymentSettings settings;
        // Without this key every signature check fails with BadSignature, however well the module
        // is signed.
        settings.code_signing_public_key = signing_key().public_hex;
        GameDefine::configure(settings);
        eng().app().packaged_data_path = packaged.str();
        // The step lines that these tests compare come from the game log, which stays silent while
        // this is off.
        Debug::EnableLog = true;
    }
    // The loader, the hot runtime and the settings as a fresh process has them.
    static void reset() {
        // The state lives in statics that outlast a single load, so a test that needs a second
        // first run has to drop it here. The last reset also drops the configured public key.
        SystemTestAccess::Reset<HotDllMgr>();
        engine::TestAccess::forget_hot_modules();
        SystemTestAccess::Reset<AssetbundleLoader>();
        engine::TestAccess::forget_bundle_key();
        SystemTestAccess::Reset<GameDefine>();
    }

    // The signed files, by name, as the publishing side ships them.
    std::map<std::string, Bytes> shipped_modules() {
        // A map iterates by name, not in loading order, so expected sequences are built from the
        // name lists instead.
        std::map<std::string, Bytes> out;
        for (const auto& name : HotDllMgr::AOTMetaAssemblyNames) out[name] = signed_metadata(name);
        out[HotDllMgr::hotPath[0]] = signed_game();
        return out;
    }

    // The packaged bundle folder: the manifest and one bundle per module under "appres/hybrid/".
    void package_bundles(const std::map<std::string, Bytes>& modules) {
        const std::string root = packaged.str() + "/Android";
        engine::files::create_directories(root + "/appres/hybrid");
        std::vector<engine::BundleManifest::Entry> entries;
        // The suffix belongs to the bundle and not to the text inside it: "game.dll" is stored as
        // text "game.dll" in the bundle "appres/hybrid/game.dll.bytes". A module left out of the
        // map is missing from the manifest as well as from the folder.
        for (const auto& [name, bytes] : modules) {
            const std::string bundle = "appres/hybrid/" + name + ".bytes";
            entries.push_back({bundle, {}});
            engine::BundleWriter writer;
            writer.add_text(name, bytes);
            writer.write(root + "/" + bundle, GameDefine::key());
        }
        engine::BundleWriter manifest;
        manifest.add_manifest(engine::BundleManifest(entries));
        manifest.write(root + "/Android", GameDefine::key());
    }

    // The packaged files of the alternative path below `folder`.
    static void package_files(const std::string& folder, const std::map<std::string, Bytes>& modules) {
        engine::files::create_directories(folder + "/Android/HotUpdate");
        engine::files::create_directories(folder + "/Android/AOT");
        for (const auto& [name, bytes] : modules) {
            // Only the game module goes to the HotUpdate folder; any other name counts as metadata
            // and goes to AOT.
            const bool game = name == HotDllMgr::hotPath[0];
            engine::files::write_atomic(folder + (game ? "/Android/HotUpdate/" : "/Android/AOT/") + name + ".bytes",
                                        bytes);
        }
    }

    // Builds the log of one complete load: two lines for each metadata module and a single one for
    // the game module, so four metadata modules give nine lines. A failing name changes only the
    // code at the end of its own line, because a refused supplement does not stop the sequence.
    static std::vector<std::string> loading_lines(const std::string& failing = "", const std::string& code = "") {
        std::vector<std::string> out;
        for (const auto& name : HotDllMgr::AOTMetaAssemblyNames) {
            out.push_back("GetAssetData:" + name);
            out.push_back("LoadMetadataForAOTAssembly:" + name +
                          ". mode:SuperSet ret:" + (name == failing ? code : "OK"));
        }
        out.push_back("GetAssetData:game.dll");
        return out;
    }

    // Runs frames until pred holds, for at most a minute of real time (only a hang).
    bool frames_until_real(const std::function<bool()>& pred) {
        // Bounded by the clock and not by a frame count, because real requests take an unknown
        // number of frames.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            frames(1);
            // Waits briefly for network activity instead of spinning through frames.
            eng().http().wait(0.005);
        }
        // Asked once more after the loop, so a condition met by the last frame still counts. The
        // predicate therefore runs many times and should have no side effects.
        return pred();
    }

    Launcher* make_launcher() {
        // Inactive, so the launcher's start-up does not run; it only hosts the step sequence.
        auto* object = scene().create_object("Launcher");
        // Has to happen before the component is added, or the start-up could already run on an
        // active object.
        object->set_active(false);
        auto* launcher = object->add_component<Launcher>();
        // Both download tests set this before calling StartDownLoad.
        Launcher::instance = launcher;
        return launcher;
    }

    testing_support::TempDir packaged;
};

bool greeter_registered() { return engine::ComponentRegistry::instance().has("HotGreeter"); }

}  // namespace

TEST_F(HotDllMgrTest, InitAotReadsTheMetadataModulesThenTheGameModuleAndLoadsIt) {
    package_bundles(shipped_modules());
    // The probe counter belongs to the process and earlier tests may have raised it, so only the
    // difference says something.
    const int inits = hot_probe_static_inits;
    HotDllMgr::InitAot();

    std::vector<std::string> reads;
    for (const auto& name : kAllNames) reads.push_back("Load Res: appres/hybrid/" + name + ".bytes");
    EXPECT_EQ(lines_starting({"Load Res: "}), reads);
    EXPECT_EQ(lines_starting({"GetAssetData:", "LoadMetadataForAOTAssembly:"}), loading_lines());
    // Exactly one more static initialization: the module's code was brought in once by this load.
    EXPECT_EQ(hot_probe_static_inits, inits + 1);
    ASSERT_TRUE(greeter_registered());
    // Creating the component by its type name shows that the registered factory works, not just
    // that the name is present.
    auto* entry = scene().instantiate(
        nlohmann::json::parse(R"({"name": "GameEntry", "components": [{"type": "HotGreeter"}]})"), nullptr);
    EXPECT_NE(entry->get_component("HotGreeter"), nullptr);
    EXPECT_EQ(HotDllMgr::GetAssetData("game.dll"), signed_game());
    // The loaded asset's own bytes, not a copy of megabytes in the loading frame.
    auto asset = SimpleLoader::Load<engine::TextResource>("appres/hybrid/game.dll.bytes");
    ASSERT_TRUE(asset);
    // Comparing addresses is the point here, since equal contents would also pass with a copy.
    EXPECT_EQ(HotDllMgr::GetAssetData("game.dll").data(), asset->bytes().data());
}

TEST_F(HotDllMgrTest, InitAotWithoutTheVersionSwitchDoesNothing) {
    package_bundles(shipped_modules());
    // The bundles are complete, so the switch alone keeps the load from happening.
    GameDefine::isVersion = false;
    HotDllMgr::InitAot();
    EXPECT_TRUE(log->texts().empty());
    EXPECT_FALSE(greeter_registered());
    EXPECT_TRUE(engine::HotRuntime::instance().metadata_names().empty());
}

TEST_F(HotDllMgrTest, InitAotStopsAtTheFirstModuleTheBundlesCannotSupply) {
    auto modules = shipped_modules();
    // This is the third module in reading order, so two reads succeed before the failure.
    modules.erase("corelib.system.core.dll");
    package_bundles(modules);
    EXPECT_THROW(HotDllMgr::InitAot(), engine::NullReferenceError);
    EXPECT_EQ(lines_starting({"Load Res: "}).back(), "Load Res: appres/hybrid/corelib.system.core.dll.bytes");
    // No module was looked up or supplemented although two had been read, so all reading comes
    // before the first supplement and a gap leaves nothing half loaded.
    EXPECT_TRUE(lines_starting({"GetAssetData:", "LoadMetadataForAOTAssembly:"}).empty());
    EXPECT_TRUE(engine::HotRuntime::instance().metadata_names().empty());
    EXPECT_FALSE(greeter_registered());
}

TEST_F(HotDllMgrTest, GameModuleThatDoesNotVerifyIsAnErrorOfTheLoadingStepAndNeverRuns) {
    auto modules = shipped_modules();
    // Only the game module carries the other key's signature. The metadata supplements therefore
    // all report OK and the failure belongs to the last step.
    modules["game.dll"] = signed_game("game.dll", other_key());
    package_bundles(modules);
    const int inits = hot_probe_static_inits;

    EXPECT_THROW(HotDllMgr::InitAot(), engine::HotLoadError);
    EXPECT_EQ(lines_starting({"GetAssetData:", "LoadMetadataForAOTAssembly:"}), loading_lines());
    EXPECT_TRUE(log->contains(engine::Severity::Error,
                              "load hot assembly failed: code module game.dll refused: signature does not verify"));
    EXPECT_EQ(hot_probe_static_inits, inits);
    EXPECT_FALSE(greeter_registered());

    // Without a configured key nothing is trusted, not even a correctly signed module.
    reset();
    // Drops the lines of the first run, which would otherwise mix with those of the second.
    log->clear();
    // Writes the bundles again with correct signatures, so the missing key is the only reason left
    // for a refusal.
    package_bundles(shipped_modules());
    EXPECT_THROW(HotDllMgr::InitAot(), engine::HotLoadError);
    EXPECT_EQ(lines_starting({"LoadMetadataForAOTAssembly:corelib.dll"}),
              std::vector<std::string>{"LoadMetadataForAOTAssembly:corelib.dll. mode:SuperSet ret:BadSignature"});
    EXPECT_EQ(hot_probe_static_inits, inits);
}

TEST_F(HotDllMgrTest, ModulesSignedForAnotherNameAreRefusedInTheirPlace) {
    // Every file is signed by the deployment, but two hold another module than their name says.
    auto modules = shipped_modules();
    // The signature itself is valid here; only the signed name disagrees with the place where the
    // bytes are stored.
    modules["corelib.dll"] = signed_metadata("tasks.dll");
    modules["game.dll"] = signed_game("tasks.dll");
    package_bundles(modules);
    const int inits = hot_probe_static_inits;

    EXPECT_THROW(HotDllMgr::InitAot(), engine::HotLoadError);
    EXPECT_EQ(lines_starting({"GetAssetData:", "LoadMetadataForAOTAssembly:"}),
              loading_lines("corelib.dll", "WrongName"));
    EXPECT_TRUE(log->contains(engine::Severity::Error,
                              "load hot assembly failed: code module game.dll refused: "
                              "the envelope is signed for tasks.dll"));
    // The names come back sorted, not in loading order. The real tasks.dll is still accepted after
    // its namesake in the place of corelib.dll was refused, so a refused envelope does not take up
    // the name it was signed for.
    EXPECT_EQ(engine::HotRuntime::instance().metadata_names(),
              (std::vector<std::string>{"corelib.system.core.dll", "corelib.system.dll", "tasks.dll"}));
    EXPECT_EQ(hot_probe_static_inits, inits);
    EXPECT_FALSE(greeter_registered());
}

TEST_F(HotDllMgrTest, FailedSupplementIsOnlyLoggedAndTheGameModuleThenNamesWhatIsMissing) {
    for (auto [name, bytes] : shipped_modules()) HotDllMgrTestAccess::store(name, bytes);
    // Overwrites the good entry just stored, leaving one metadata module with a signature that
    // does not verify.
    HotDllMgrTestAccess::store("corelib.system.dll", signed_metadata("corelib.system.dll", other_key()));

    std::string error;
    // Caught by hand because the message is examined below. If nothing is thrown, error stays
    // empty and the search in it fails the test.
    try {
        HotDllMgr::LoadAot();
    } catch (const engine::HotLoadError& e) {
        error = e.what();
    }
    EXPECT_EQ(lines_starting({"GetAssetData:", "LoadMetadataForAOTAssembly:"}),
              loading_lines("corelib.system.dll", "BadSignature"));
    // The refused supplement does not throw by itself. Loading goes on to the game module, which
    // lists the metadata it needs and fails for the one that is absent.
    EXPECT_NE(error.find("needs metadata that was not supplemented: corelib.system.dll"), std::string::npos) << error;
    EXPECT_FALSE(greeter_registered());
    EXPECT_TRUE(log->contains(engine::Severity::Warning,
                              "metadata module corelib.system.dll refused: signature does not verify"));
}

TEST_F(HotDllMgrTest, WithTheGameLogOffEachRefusalIsWrittenOnceToTheEngineLog) {
    for (auto [name, bytes] : shipped_modules()) HotDllMgrTestAccess::store(name, bytes);
    HotDllMgrTestAccess::store("tasks.dll", signed_metadata("tasks.dll", other_key()));
    HotDllMgrTestAccess::store("game.dll", signed_game("game.dll", other_key()));
    // Silences the step lines, so the exact comparison below sees only what the engine writes.
    Debug::EnableLog = false;
    EXPECT_THROW(HotDllMgr::LoadAot(), engine::HotLoadError);
    // The game module's refusal is the loading step's error, which the engine writes as it ends the step.
    EXPECT_EQ(log->lines(),
              (std::vector<engine::CaptureSink::Line>{
                  {engine::Severity::Warning, "metadata module tasks.dll refused: signature does not verify"}}));
}

TEST_F(HotDllMgrTest, GetAssetDataLogsTheNameAndRefusesAnUnknownOne) {
    // The name is logged before the lookup throws, so the log tells which module was asked for.
    EXPECT_THROW(HotDllMgr::GetAssetData("missing.dll"), engine::KeyNotFoundError);
    EXPECT_TRUE(log->contains("GetAssetData:missing.dll"));
}

TEST_F(HotDllMgrTest, AlternativePathFetchesTheGameModuleFirstStoresEachAndLoads) {
    testing_support::TestHttpServer server;
    testing_support::TempDir served;
    const auto modules = shipped_modules();
    package_files(served.str(), modules);
    server.serve_folder("/pkg/", served.path());
    // An address instead of a folder makes the loader send real HTTP requests to the test server.
    eng().app().packaged_data_path = server.url("/pkg");
    HotDllMgrTestAccess::store("game.dll", Bytes{1, 2, 3});  // replaced by the download
    make_launcher();

    int completed = 0;
    HotDllMgr::StartDownLoad([&] { ++completed; });
    ASSERT_TRUE(frames_until_real([&] { return completed > 0; }));
    // Runs a few frames past completion so that a second callback would show up in the count.
    frames(3);
    EXPECT_EQ(completed, 1);

    std::vector<std::string> expected = {"StartDownLoad"};
    // The game module is fetched first here although it is still loaded last.
    std::vector<std::string> order = {"game.dll", "corelib.dll", "corelib.system.dll", "corelib.system.core.dll",
                                      "tasks.dll"};
    for (const auto& name : order) {
        // The "dll:" line shows this path without the ".bytes" suffix, while the request line
        // shows the full address with it. For example, tasks.dll is requested as
        // "/pkg/Android/AOT/tasks.dll.bytes" and reported as "Android/AOT/tasks.dll".
        const std::string asset = std::string(name == "game.dll" ? "Android/HotUpdate/" : "Android/AOT/") + name;
        expected.push_back("start download asset:" + server.url("/pkg/" + asset + ".bytes"));
        expected.push_back("dll:" + asset + "  size:" + std::to_string(modules.at(name).size()));
        expected.push_back("Key:" + name);
    }
    // These lines follow all the download lines, so no module is loaded until the last request has
    // ended.
    for (const auto& line : loading_lines()) expected.push_back(line);
    EXPECT_EQ(lines_starting({"StartDownLoad",
                              "start download asset:", "dll:", "Key:", "GetAssetData:", "LoadMetadataForAOTAssembly:"}),
              expected);
    // The three bytes stored beforehand are gone: a finished download replaces an existing entry.
    EXPECT_EQ(HotDllMgr::GetAssetData("game.dll"), modules.at("game.dll"));
    EXPECT_TRUE(greeter_registered());
}

TEST_F(HotDllMgrTest, AlternativePathSkipsAFailedRequestAndThenFailsWithoutCallingBack) {
    auto modules = shipped_modules();
    modules.erase("tasks.dll");
    package_files(packaged.str(), modules);  // a plain folder: read through file://
    make_launcher();

    int completed = 0;
    HotDllMgr::StartDownLoad([&] { ++completed; });
    // Waits for the lookup of the absent module, because the completion callback never comes on
    // this path.
    ASSERT_TRUE(frames_until_real([&] { return !lines_starting({"GetAssetData:tasks.dll"}).empty(); }));
    // Gives a wrongly made callback some frames in which to appear.
    frames(3);

    const std::string missing = "file://" + packaged.str() + "/Android/AOT/tasks.dll.bytes";
    auto lines = log->texts();
    auto at = std::find(lines.begin(), lines.end(), "start download asset:" + missing);
    // Fatal checks, because the lines below read the entry that follows.
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at + 1, lines.end());
    EXPECT_FALSE((at + 1)->empty());  // the request's error text
    // The line after the request is not a size report, so a failed request stores nothing.
    EXPECT_EQ((at + 1)->rfind("dll:", 0), std::string::npos);
    // Five modules were requested and one failed, which leaves four stored.
    EXPECT_EQ(lines_starting({"Key:"}).size(), 4u);
    // The lookup of tasks.dll throws, so the game module after it is never asked for.
    EXPECT_EQ(lines_starting({"GetAssetData:"}).back(), "GetAssetData:tasks.dll");
    EXPECT_EQ(completed, 0);
    EXPECT_FALSE(greeter_registered());
}

TEST(HotDllMgrAddress, PackagedFolderBecomesAFileAddressAndModulesGetTheBytesSuffix) {
    struct Case {
        std::string packaged, asset, expected;
    };
    const std::vector<Case> cases = {
        {"/data/app", "Android/AOT/tasks.dll", "file:///data/app/Android/AOT/tasks.dll.bytes"},
        {"http://127.0.0.1:9/pkg", "Android/HotUpdate/game.dll",
         "http://127.0.0.1:9/pkg/Android/HotUpdate/game.dll.bytes"},
        {"jar:file:///base.apk!/assets", "Android/AOT/readme.txt",
         "jar:file:///base.apk!/assets/Android/AOT/readme.txt"},
    };
    // The address rule takes the packaged folder from the running engine, so one is made here
    // without the fixture.
    engine::EngineOptions options;
    options.pacing = engine::Pacing::Unpaced;
    engine::Engine engine_for_paths(std::move(options));
    for (const auto& c : cases) {
        engine_for_paths.app().packaged_data_path = c.packaged;
        EXPECT_EQ(HotDllMgrTestAccess::web_request_path(c.asset), c.expected);
    }
}
