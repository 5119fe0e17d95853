// The on-demand refresh stores through the start-up update's store and checks its list's paths
// with the same checker: a link below the on-demand folder, or the on-demand folder itself a
// link, cannot lead a write out of the data folder, and each refusal reaches the engine log.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/fs/Files.h"
#include "engine/prefs/Prefs.h"
#include "game/assets/AssetbundleLoader_Async.h"
#include "game/assets/VersionMgr_Async.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/update/ResourceList.h"
#include "support/EngineFixture.h"
#include "support/TestHttpServer.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;

// Gives the digest in the lowercase hex form that the served list carries in its second column.
std::string md5_of(const std::string& bytes) {
    return engine::files::to_hex_lower(engine::files::md5_bytes(bytes.data(), bytes.size()));
}

class OnDemandStore : public testing_support::EngineTest {
protected:
    // The outside folder is a sibling of the data folder, so a file can land there only by leaving
    // the data folder. The list is served from /res_async/ although ResURL ends in /res/. Its
    // digest for sub/x.bytes is computed from the same bytes the second route serves, so the
    // download matches its entry.
    OnDemandStore() {
        DownloadConfig::downLoadPath = dir.str() + "/data";
        engine::files::create_directories(dir.str() + "/outside");
        engine::Prefs::use(engine::make_memory_preferences());
        GameDefine::ResURL = server.url("/res/");
        server.route("/res_async/Version_async.txt", 200,
                     "version,1.0.3.1\nsub/x.bytes," + md5_of("payload") + "\n../y.bytes," + md5_of("y") + "\n");
        server.route("/res_async/sub/x.bytes", 200, "payload");
    }
    // The store is set through a static call and would outlive the fixture, so the one installed
    // by the constructor is dropped here.
    ~OnDemandStore() override { engine::Prefs::use(nullptr); }
    // Runs frames until the task reports done. The short wait while a request is in flight gives
    // the local server real time to answer instead of letting the frames spin past it. A failed
    // assertion leaves only this helper, not the calling test.
    void refresh(const std::string& path) {
        auto task = VersionMgr_Async::instance().MakeSureLocalLatest(path);
        ASSERT_TRUE(frames_until([&] {
            if (eng().http().in_flight() > 0) eng().http().wait(0.005);
            return task.done();
        }));
    }
    std::string on_demand() const { return dir.str() + "/data/async"; }

    testing_support::TempDir dir;
    testing_support::TestHttpServer server;
};

TEST_F(OnDemandStore, ALinkBelowOrAtTheOnDemandFolderCannotLeadTheWriteOut) {
    struct Case {
        const char* name;
        std::string link;  // made to point at the outside folder
    };
    const std::vector<Case> cases = {{"a folder below it", on_demand() + "/sub"}, {"the folder itself", on_demand()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link itself and does not follow it, so the outside folder survives
        // into the next case.
        fs::remove_all(dir.str() + "/data");
        // Only the link's parent is made as a real folder: data/async for the first case, data for
        // the second. The link's own name must still be free when it is created.
        fs::create_directories(fs::path(c.link).parent_path());
        fs::create_directory_symlink(dir.str() + "/outside", c.link);
        // The manager is a single shared instance, so without this reset and the fresh preferences
        // the second case could see state left by the first.
        SystemTestAccess::Reset<VersionMgr_Async>();
        engine::Prefs::use(engine::make_memory_preferences());
        log->clear();
        refresh("sub/x.bytes");
        EXPECT_TRUE(fs::is_empty(dir.str() + "/outside")) << "a write landed outside the data folder";
        // Preferences are keyed by the list path; a refused write must not leave the file recorded
        // as stored.
        EXPECT_FALSE(engine::Prefs::store().has("sub/x.bytes"));
        std::size_t refused = 0;
        // A line counts only if severity, prefix and reason all match, and exactly one is expected
        // per refresh.
        for (const auto& line : log->lines())
            refused += line.severity == engine::Severity::Error &&
                       line.text.rfind("On-demand: a file could not be stored: ", 0) == 0 &&
                       line.text.find("lies outside the data folder") != std::string::npos;
        EXPECT_EQ(refused, 1u) << ::testing::PrintToString(log->texts());
    }
}

TEST_F(OnDemandStore, ListPathsAreCheckedAsTheStartUpListsAreAndRefusalsReachTheEngineLog) {
    // Both checkers must give the same answer for each path. In the C++ literals, "a\\b" holds one
    // backslash and "a\tb" a real tab.
    for (const char* path : {"../y.bytes", "a//b", "C:/x", "a\\b", "./a", "a\tb"})
        EXPECT_EQ(VersionMgr_Async::path_problem(path), resource_list::relative_path_problem(path)) << path;
    EXPECT_FALSE(VersionMgr_Async::path_problem("version.txt"));  // only the data root keeps that name

    // With no link in place the good entry is stored, even though the same list holds a refused
    // one.
    refresh("sub/x.bytes");
    EXPECT_EQ(engine::files::read_text(on_demand() + "/sub/x.bytes"), "payload");
    EXPECT_TRUE(log->contains(engine::Severity::Warning,
                              "On-demand: list entry \"../y.bytes\" refused: the path has a \"..\" segment"));
}

}  // namespace
