// The resource update end to end: the development server answers the version check, nginx or
// the development server's static route serves the published folder, the client checks,
// downloads, verifies and stores.
#include <gtest/gtest.h>

#include "engine/fs/Files.h"
#include "support/Nginx.h"
#include "tests/update/UpdateFixture.h"

namespace update_tests {
namespace {

std::string md5(const std::string& text) {
    return engine::files::to_hex_lower(engine::files::md5_bytes(text.data(), text.size()));
}

// Every regular file below a folder, relative, sorted.
std::vector<std::string> files_below(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), folder).generic_string());
    std::sort(found.begin(), found.end());
    return found;
}

const Files kPackaged = {
    {"Android", "manifest v1"},
    {"appres/hybrid/game.dll.bytes", "game code v1"},
    {"appres/same.txt", "unchanged"},
};
const Files kServer = {
    {"Android", "manifest v2"},
    {"appres/hybrid/game.dll.bytes", "game code v2, somewhat longer than before"},
    {"appres/same.txt", "unchanged"},
    {"appres/ui/deep/panel.tpl", "a new panel"},
};

TEST_F(UpdateFlow, FreshInstallWithNothingToUpdate) {
    auto v1 = resources("v1", kPackaged);
    publish_packaged(v1, "1.0.3.0");
    publish_server(v1, "1.0.3.0");
    start_dev_server();
    connect_client();

    auto result = check();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_EQ(GameDefine::ResURL, dev_base + "/res/");
    EXPECT_EQ(GameDefine::baseVersion, "1.0.3.0");
    EXPECT_EQ(log_count_prefix("Down:"), 0u);
    EXPECT_EQ(mgr->dicDownLoadLocalPath.size(), 0u);
    EXPECT_EQ(mgr->dicPackagePath.size(), 3u);
    EXPECT_TRUE(log->contains("*CheckResVersion***11222"));

    ASSERT_TRUE(download());
    EXPECT_TRUE(mgr->isDone());
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(record_exists());
    EXPECT_TRUE(log->contains("需要下载的资源的总大小: 0.00 MB"));
}

class UpdateFromNginx : public UpdateFlow, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateFromNginx, DownloadsChangedFilesIntoSubfoldersAndWritesTheRecord) {
    const bool crlf = GetParam();
    publish_packaged(resources("v1", kPackaged), "1.0.3.0");
    publish_server(resources("v2", kServer), "1.0.3.2",
                   crlf ? std::vector<std::string>{"--crlf"} : std::vector<std::string>{});
    testing_support::Nginx nginx;
    if (!nginx.start(path("server"))) GTEST_SKIP() << nginx.error();
    start_dev_server({"--resource-url", nginx.url("/")});
    connect_client();

    auto result = check();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_EQ(listed(),
              (std::vector<std::string>{"Android", "appres/hybrid/game.dll.bytes", "appres/ui/deep/panel.tpl"}));

    ASSERT_TRUE(download());
    EXPECT_EQ(progress, std::vector<float>{1.0f});
    EXPECT_TRUE(mgr->isDone());
    EXPECT_EQ(mgr->_downloadIndex, 3);
    std::int64_t total = 0;
    for (const auto& name : listed()) {
        EXPECT_EQ(read(path("data") + "/" + name), kServer.at(name)) << name;
        total += static_cast<std::int64_t>(kServer.at(name).size());
    }
    EXPECT_EQ(GameDefine::totalSize, total);
    EXPECT_EQ(files_below(path("data")), (std::vector<std::string>{"Android", "appres/hybrid/game.dll.bytes",
                                                                   "appres/ui/deep/panel.tpl", "version.txt"}));
    const std::string expected_record =
        std::string("version,1.0.3.2") + (crlf ? "\r" : "") + "\n" + "Android," + md5(kServer.at("Android")) + "\n" +
        "appres/hybrid/game.dll.bytes," + md5(kServer.at("appres/hybrid/game.dll.bytes")) + "\n" +
        "appres/ui/deep/panel.tpl," + md5(kServer.at("appres/ui/deep/panel.tpl")) + "\n";
    EXPECT_EQ(record(), expected_record);
    EXPECT_TRUE(mgr->CheckFileIsInVersionFile("Android"));
    EXPECT_FALSE(mgr->CheckFileIsInVersionFile("android"));
    EXPECT_FALSE(mgr->CheckFileIsInVersionFile("appres/same.txt"));
    // The list and the three files came over one kept-alive connection.
    EXPECT_EQ(nginx.requests().size(), 4u);
    EXPECT_EQ(nginx.connections(), 1);

    // The next start finds the server at the recorded version: nothing is hashed, so even a
    // damaged copy does not change the answer, and the recorded copies stay in use.
    write(path("data") + "/appres/hybrid/game.dll.bytes", "damaged");
    log->clear();
    auto again = check();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    EXPECT_EQ(log_count_prefix("Down:"), 0u);
    EXPECT_TRUE(mgr->CheckFileIsInVersionFile("appres/ui/deep/panel.tpl"));
    EXPECT_EQ(mgr->dicDownLoadLocalPath.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(LineEnds, UpdateFromNginx, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Crlf" : "Lf"; });

struct RetryCase {
    const char* name;
    const char* rule;     // fault rule for the changed file (JSON), or a --fault switch
    int attempts;         // requests for that file until it is stored
    const char* failure;  // the log line of each failed attempt
    std::size_t failures;
};

class FailedDownloads : public UpdateFlow, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FailedDownloads, AreRequestedAgainUntilTheRightBytesArrive) {
    const RetryCase& c = GetParam();
    const Files packaged = {{"appres/a.bytes", "old a"}, {"appres/b.bytes", "old b"}};
    const Files server = {{"appres/a.bytes", "new bytes of a"}, {"appres/b.bytes", "new bytes of b"}};
    publish_packaged(resources("v1", packaged), "1.0.3.0");
    publish_server(resources("v2", server), "1.0.3.1");
    // A stale, longer copy from an earlier run: the download replaces it with exactly the new bytes.
    write(path("data") + "/appres/a.bytes", "stale bytes of a, longer than the new ones");
    const bool switch_form = c.rule[0] != '{';
    start_dev_server(switch_form ? std::vector<std::string>{"--fault", c.rule} : std::vector<std::string>{});
    if (!switch_form) set_faults(std::string("[") + c.rule + "]");
    connect_client();

    ASSERT_EQ(check(), std::optional<bool>(true));
    ASSERT_TRUE(download());
    EXPECT_EQ(dev_attempts("/res/appres/a.bytes"), c.attempts);
    EXPECT_EQ(dev_attempts("/res/appres/b.bytes"), 1);
    EXPECT_EQ(log_count_prefix(c.failure), c.failures);
    EXPECT_EQ(mgr->_downloadIndex, 2);
    EXPECT_EQ(read(path("data") + "/appres/a.bytes"), server.at("appres/a.bytes"));
    // Stored once, atomically: no temporary file is left beside it.
    EXPECT_EQ(files_below(path("data")), (std::vector<std::string>{"appres/a.bytes", "appres/b.bytes", "version.txt"}));
    EXPECT_NE(record().find("appres/a.bytes," + md5(server.at("appres/a.bytes")) + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedDownloads,
    ::testing::Values(
        RetryCase{"Status500Twice", R"({"path": "/res/appres/a.bytes", "attempts": [1, 2], "status": 500})", 3,
                  "Download failed ", 2},
        RetryCase{"CutShortOnce", R"({"path": "/res/appres/a.bytes", "attempts": [1], "truncate": 4})", 2,
                  "Download failed ", 1},
        RetryCase{"AlteredTwice", R"({"path": "/res/appres/a.bytes", "attempts": [1, 2], "alter": true})", 3,
                  "Download MD5 mismatch ", 2},
        RetryCase{"DroppedOnce", "/res/appres/a.bytes@1=drop", 2, "Download failed ", 1},
        RetryCase{"SwitchStatus503Thrice", "/res/appres/a.bytes@1-3=status:503,delay:20", 4, "Download failed ", 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(UpdateFlow, WrongBytesAreNeverStoredOrRecordedAndRetriesWaitAFrame) {
    publish_packaged(resources("v1", {{"appres/a.bytes", "old"}}), "1.0.3.0");
    publish_server(resources("v2", {{"appres/a.bytes", "the right bytes"}}), "1.0.3.1");
    start_dev_server();
    set_faults(R"([{"path": "/res/appres/a.bytes", "alter": true}])");
    connect_client();
    ASSERT_EQ(check(), std::optional<bool>(true));

    bool done = false;
    mgr->DownLoadFiles([](float) {}, [&done] { done = true; });
    std::size_t most_in_one_frame = 0;
    std::size_t before = log_count_prefix("Begin download update files ");
    run_until([&] {
        std::size_t now = log_count_prefix("Begin download update files ");
        most_in_one_frame = std::max(most_in_one_frame, now - before);
        before = now;
        return dev_attempts("/res/appres/a.bytes") >= 5;
    });
    EXPECT_GE(dev_attempts("/res/appres/a.bytes"), 5);
    EXPECT_LE(most_in_one_frame, 1u);
    EXPECT_FALSE(done);
    EXPECT_FALSE(mgr->isDone());
    EXPECT_FALSE(fs::exists(path("data") + "/appres/a.bytes"));
    EXPECT_FALSE(record_exists());
    EXPECT_FALSE(mgr->CheckFileIsInVersionFile("appres/a.bytes"));

    set_faults("[]");
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_EQ(read(path("data") + "/appres/a.bytes"), "the right bytes");
    EXPECT_TRUE(mgr->CheckFileIsInVersionFile("appres/a.bytes"));
}

TEST_F(UpdateFlow, StoppedRunFinishesNextTimeAndDownloadsOnlyTheRest) {
    Files packaged, server;
    for (const char* name : {"f1", "f2", "f3", "f4"}) {
        packaged[std::string("appres/") + name + ".bytes"] = std::string("old ") + name;
        server[std::string("appres/") + name + ".bytes"] = std::string("new content of ") + name;
    }
    publish_packaged(resources("v1", packaged), "1.0.3.0");
    publish_server(resources("v2", server), "1.0.3.4");
    start_dev_server();
    set_faults(R"([{"path": "/res/appres/f3.bytes", "status": 503}])");
    connect_client();
    ASSERT_EQ(check(), std::optional<bool>(true));
    mgr->DownLoadFiles([](float) {}, [] {});
    ASSERT_TRUE(run_until([&] { return dev_attempts("/res/appres/f3.bytes") >= 2; }));
    EXPECT_FALSE(record_exists());

    // The app is closed mid-update and started again.
    mgr.reset();
    launcher.reset();
    SystemTestAccess::Reset<VersionMgr>();
    m_engine.reset();
    engine::EngineOptions options;
    options.time_source = m_time;
    options.pacing = engine::Pacing::Unpaced;
    m_engine = std::make_unique<engine::Engine>(std::move(options));
    eng().app().packaged_data_path = path("packaged");
    set_faults("[]");  // also resets the attempt counts
    connect_client();
    log->clear();

    ASSERT_EQ(check(), std::optional<bool>(true));
    EXPECT_EQ(listed(), (std::vector<std::string>{"appres/f3.bytes", "appres/f4.bytes"}));
    EXPECT_EQ(log_count_prefix("Down:"), 2u);  // the two stored files were hashed and found current
    ASSERT_TRUE(download());
    EXPECT_EQ(dev_attempts("/res/appres/f1.bytes"), 0);
    EXPECT_EQ(dev_attempts("/res/appres/f2.bytes"), 0);
    EXPECT_EQ(dev_attempts("/res/appres/f3.bytes"), 1);
    EXPECT_EQ(dev_attempts("/res/appres/f4.bytes"), 1);
    std::string expected = "version,1.0.3.4\n";
    for (const char* name : {"f1", "f2", "f3", "f4"}) {
        std::string file = std::string("appres/") + name + ".bytes";
        expected += file + "," + md5(server.at(file)) + "\n";
        EXPECT_EQ(read(path("data") + "/" + file), server.at(file));
    }
    EXPECT_EQ(record(), expected);
}

TEST_F(UpdateFlow, VersionCheckAnswers) {
    auto v1 = resources("v1", kPackaged);
    publish_packaged(v1, "1.0.3.0");
    publish_server(v1, "1.0.3.0");
    struct Case {
        const char* name;
        std::vector<std::string> server_args;
        bool online;
        std::string client_salt;  // empty: the server's
        bool answers;
        std::string log_line;  // a line that must be logged
    };
    const std::vector<Case> cases = {
        {"plain payload", {"--ecp", "0"}, true, "", true, "ResURL: "},
        {"enciphered payload on the test base", {"--ecp", "1"}, false, "", true, "ResURL: "},
        {"signed with another salt", {}, true, " zzzzzz", false, "Connect Error:"},
        {"resource base that is not http",
         {"--resource-url", "file:///etc/"},
         true,
         "",
         false,
         "ResURL is not an http or https address: file:///etc/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_dev_server(c.server_args);
        SystemTestAccess::Reset<GameDefine>();
        connect_client(c.online, c.client_salt);
        log->clear();
        mgr = VersionMgr::Create();
        std::optional<bool> result;
        mgr->StartCheckVersion([&result](bool has_update) { result = has_update; });
        // A check that cannot answer is followed until its line came (twice for a request that
        // is asked again), then a little longer to show that no answer comes.
        const std::size_t lines_wanted = c.log_line == std::string("Connect Error:") ? 2 : 1;
        run_until([&] { return result.has_value() || (!c.answers && log_count_prefix(c.log_line) >= lines_wanted); });
        if (!c.answers) run_until([&] { return result.has_value(); }, 0.5);
        EXPECT_EQ(result.has_value(), c.answers);
        if (c.answers) {
            EXPECT_FALSE(*result);
            EXPECT_EQ(GameDefine::ResURL, dev_base + "/res/");
            EXPECT_EQ(mgr->list_file().size(), 3u);
        } else {
            EXPECT_TRUE(mgr->list_file().empty());
        }
        // A request that fails is asked again; an answer that is no good is not.
        if (c.log_line == std::string("Connect Error:")) EXPECT_GE(log_count_prefix(c.log_line), 2u) << c.log_line;
        else EXPECT_EQ(log_count_prefix(c.log_line), 1u) << c.log_line;
    }
    // An unsigned request is refused by the server itself.
    auto unsigned_answer = dev_client().Get("/tv3update");
    ASSERT_TRUE(unsigned_answer);
    EXPECT_EQ(unsigned_answer->status, 403);
}

TEST_F(UpdateFlow, WithoutVersionCheckNothingIsAskedAndLoadingStillRuns) {
    start_dev_server();
    connect_client();
    GameDefine::isVersion = false;
    mgr = VersionMgr::Create();
    std::optional<bool> result;
    mgr->StartCheckVersion([&result](bool has_update) { result = has_update; });
    EXPECT_EQ(result, std::optional<bool>(false));  // at once, inside the call
    frames(5);
    EXPECT_EQ(dev_attempts("/tv3update"), 0);

    bool loaded = false;
    mgr->LoadAllAsset([&loaded] { loaded = true; });
    EXPECT_FALSE(loaded);
    frames(1);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(mgr->dicDownLoadPath.size(), 0u);
}

TEST_F(UpdateFlow, FailedOrTimedOutVersionChecksAndListsAreAskedAgainWithTheirTimeOutsAndCaps) {
    auto v1 = resources("v1", kPackaged);
    publish_packaged(v1, "1.0.3.0");
    publish_server(v1, "1.0.3.0");
    write(settings_path(),
          R"({"request_salt": " qwerty", "version_check_timeout_seconds": 5, "list_timeout_seconds": 0.3})");
    start_dev_server();
    set_faults(R"([{"path": "/tv3update", "attempts": [1, 2], "status": 503},
                   {"path": "/res/Version.txt", "attempts": [1], "delay_ms": 3000}])");
    connect_client();
    struct Seen {
        std::string url;
        double timeout;
        std::uint64_t cap;
    };
    std::vector<Seen> seen;
    eng().http().add_finished_observer([&seen](const engine::HttpRequest& request) {
        seen.push_back({request.url(), request.timeout(), request.max_body_bytes()});
    });

    ASSERT_EQ(check(), std::optional<bool>(false));
    EXPECT_EQ(dev_attempts("/tv3update"), 3);
    EXPECT_EQ(dev_attempts("/res/Version.txt"), 2);
    EXPECT_EQ(log_count_prefix("Connect Error:"), 3u);
    // Each attempt signs afresh.
    EXPECT_EQ(log_count_prefix("++++"), 3u);
    std::size_t checks = 0, lists = 0;
    for (const auto& request : seen) {
        if (request.url.find("/tv3update?") != std::string::npos) {
            ++checks;
            EXPECT_EQ(request.timeout, 5);
            EXPECT_EQ(request.cap, 1u << 20);
        } else if (request.url.ends_with("/res/Version.txt")) {
            ++lists;
            EXPECT_EQ(request.timeout, 0.3);
            EXPECT_EQ(request.cap, 64u << 20);
        } else {
            EXPECT_EQ(request.cap, 64u << 20) << request.url;  // the packaged list
        }
    }
    EXPECT_EQ(checks, 3u);
    EXPECT_EQ(lists, 2u);
}

}  // namespace
}  // namespace update_tests
