// Network faults between the runner and its servers: error statuses, reset connections, bodies
// cut short or altered, a body that stalls (also past the deployment's stall window, which
// ends the transfer as a failed attempt), hosts that do not answer; through the development
// server's fault switches and through nginx. A start-up download that fails is asked for again
// until the fault clears and the update completes; a failed or timed-out version check or list
// fetch is asked again with growing waits, and start-up stays on the loading screen while it
// fails, with its log line each time. A bad body is never stored or recorded.
#include "Harness.h"
#include "support/Loopback.h"

#include <unistd.h>

#include <csignal>
#include <thread>

namespace reliability {
namespace {

constexpr const char* kGame = "appres/hybrid/game.dll.bytes";
const std::string kGameRequest = std::string("/res/") + kGame;

enum class Outcome {
    Completes,  // the run hands over by itself (the fault is limited to some attempts)
    Clears,     // the run waits and retries until the test clears the fault, then hands over
    Waits,      // the run stays on the loading screen
};

enum class Setup {
    DevServer,
    DevServerShortTimeOuts,     // the version check and the list time out after 1 s
    DevServerShortStallWindow,  // the deployment's stall watchdog: under 1024 bytes in 1 s ends a transfer
    GameServerUnreachable,
    ResourceServerUnreachable,
    NginxMissingFile,
    NginxWrongCopy
};

struct NetworkCase {
    const char* name;
    Setup setup;
    std::string rules;  // fault rules of the development server (JSON array)
    Outcome outcome;
    const char* line;  // a log line (prefix) the fault must produce, or nullptr
    int attempts;      // requests for the game module when the run completes (0: not checked)
};

std::ostream& operator<<(std::ostream& out, const NetworkCase& c) { return out << c.name; }

std::string rule(const std::string& path, const std::string& actions) {
    return R"([{"path": ")" + path + "\", " + actions + "}]";
}

const std::vector<NetworkCase>& cases() {
    static const std::vector<NetworkCase> all = {
        {"FileStatus500ThreeTimes", Setup::DevServer, rule(kGameRequest, R"("attempts": [1, 2, 3], "status": 500)"),
         Outcome::Completes, "Download failed ", 4},
        {"FileStatus503UntilCleared", Setup::DevServer, rule(kGameRequest, R"("status": 503)"), Outcome::Clears,
         "Download failed ", 0},
        {"FileResetTwice", Setup::DevServer, rule(kGameRequest, R"("attempts": [1, 2], "drop": true)"),
         Outcome::Completes, "Download failed ", 3},
        {"FileCutShortTwice", Setup::DevServer, rule(kGameRequest, R"("attempts": [1, 2], "truncate": 100000)"),
         Outcome::Completes, "Download failed ", 3},
        {"FileAlteredUntilCleared", Setup::DevServer, rule(kGameRequest, R"("alter": true)"), Outcome::Clears,
         "Download MD5 mismatch ", 0},
        {"FileStallsMidBody", Setup::DevServer,
         rule(kGameRequest, R"("attempts": [1], "stall_after": 300000, "stall_ms": 1500)"), Outcome::Completes, nullptr,
         1},
        {"FileStallsThenResets", Setup::DevServer,
         rule(kGameRequest, R"("attempts": [1], "stall_after": 300000, "stall_ms": 800, "truncate": 600000)"),
         Outcome::Completes, "Download failed ", 2},
        {"VersionCheckStatus502", Setup::DevServer, rule("/tv3update", R"("status": 502)"), Outcome::Waits,
         "Connect Error:", 0},
        {"VersionCheckReset", Setup::DevServer, rule("/tv3update", R"("drop": true)"), Outcome::Waits,
         "Connect Error:", 0},
        {"VersionCheckAltered", Setup::DevServer, rule("/tv3update", R"("alter": true)"), Outcome::Waits,
         "JSON parse error", 0},
        {"ListStatus500", Setup::DevServer, rule("/res/Version.txt", R"("status": 500)"), Outcome::Waits,
         "Connect Error:", 0},
        {"ListCutShort", Setup::DevServer, rule("/res/Version.txt", R"("truncate": 100)"), Outcome::Waits,
         "Connect Error:", 0},
        {"ListAltered", Setup::DevServer, rule("/res/Version.txt", R"("alter": true)"), Outcome::Waits,
         "is not a decimal integer", 0},
        {"ListStallsMidBody", Setup::DevServer,
         rule("/res/Version.txt", R"("attempts": [1], "stall_after": 200, "stall_ms": 1000)"), Outcome::Completes,
         nullptr, 1},
        {"VersionCheckHeldPastItsTimeOut", Setup::DevServerShortTimeOuts,
         rule("/tv3update", R"("attempts": [1], "delay_ms": 4000)"), Outcome::Completes, "Connect Error:", 1},
        {"ListHeldPastItsTimeOut", Setup::DevServerShortTimeOuts,
         rule("/res/Version.txt", R"("attempts": [1], "delay_ms": 4000)"), Outcome::Completes, "Connect Error:", 1},
        // A stall longer than the deployment's window ends the transfer as a failed attempt,
        // asked again (the stall is on the first attempt only) well before the stall is over.
        {"FileStalledPastTheStallWindow", Setup::DevServerShortStallWindow,
         rule(kGameRequest, R"("attempts": [1], "stall_after": 300000, "stall_ms": 8000)"), Outcome::Completes,
         "Download failed Transfer stalled: fewer than 1024 bytes in 1 s", 2},
        {"ListStalledPastTheStallWindow", Setup::DevServerShortStallWindow,
         rule("/res/Version.txt", R"("attempts": [1], "stall_after": 200, "stall_ms": 8000)"), Outcome::Completes,
         "Connect Error:Transfer stalled: fewer than 1024 bytes in 1 s", 1},
        {"GameServerUnreachable", Setup::GameServerUnreachable, "[]", Outcome::Waits, "Connect Error:", 0},
        {"ResourceServerUnreachable", Setup::ResourceServerUnreachable, "[]", Outcome::Waits, "Connect Error:", 0},
        {"NginxListedFileMissingUntilPublished", Setup::NginxMissingFile, "[]", Outcome::Clears, "Download failed ", 0},
        {"NginxWrongCopyUntilReplaced", Setup::NginxWrongCopy, "[]", Outcome::Clears, "Download MD5 mismatch ", 0},
    };
    return all;
}

class NetworkFaults : public ReliabilityTest, public ::testing::WithParamInterface<NetworkCase> {
protected:
    // The game module's requests so far, from the development server or nginx's access log.
    int module_requests(const NetworkCase& c) {
        if (c.setup == Setup::NginxMissingFile || c.setup == Setup::NginxWrongCopy) {
            int count = 0;
            for (const auto& request : m_nginx.requests()) count += request.request.find(kGame) != std::string::npos;
            return count;
        }
        return m_game ? attempts(kGameRequest) : 0;
    }

    // Nothing below the data folder but files with the list's bytes, and no temporary file.
    void expect_nothing_bad_stored() {
        const ResourceList list = read_list(sample_server() / "Version.txt");
        for (const auto& file : files_below(data())) {
            if (is_client_own(file)) continue;
            EXPECT_FALSE(is_temporary_name(file)) << file;
            if (!is_temporary_name(file)) {
                EXPECT_EQ(md5_of_file(data() / file), list.md5(file).value_or("unlisted")) << file;
            }
        }
        expect_record_consistent();
    }
};

TEST_P(NetworkFaults, UpdateCompletesOnceTheFaultClearsOrWaitsOnTheLoadingScreen) {
    const NetworkCase& c = GetParam();
    const fs::path www = work() / "www";
    switch (c.setup) {
        case Setup::DevServer:
        case Setup::DevServerShortTimeOuts:
        case Setup::DevServerShortStallWindow:
            start_game_server("", sample_server());
            set_faults(c.rules);
            write_settings();
            if (c.setup == Setup::DevServerShortTimeOuts) {
                Json settings = Json::parse(read_text(settings_file()));
                settings["version_check_timeout_seconds"] = 1;
                settings["list_timeout_seconds"] = 1;
                write_text(settings_file(), settings.dump());
            }
            if (c.setup == Setup::DevServerShortStallWindow) merge_settings({{"http_stall_seconds", 1}});
            break;
        case Setup::GameServerUnreachable:
            write_settings("settings.template.json",
                           "http://127.0.0.1:" + std::to_string(testing_support::free_loopback_port()));
            break;
        case Setup::ResourceServerUnreachable:
            start_game_server("http://127.0.0.1:" + std::to_string(testing_support::free_loopback_port()) + "/server/");
            write_settings();
            break;
        case Setup::NginxMissingFile:
        case Setup::NginxWrongCopy: {
            fs::create_directories(www);
            fs::copy(sample_server(), www / "server", fs::copy_options::recursive);
            if (c.setup == Setup::NginxMissingFile) fs::remove(www / "server" / kGame);
            else write_text(www / "server" / kGame, read_text(examples() / "packaged" / "Android" / kGame));
            if (!m_nginx.start(www)) GTEST_SKIP() << m_nginx.error();
            start_game_server(m_nginx.url("/server/"));
            write_settings();
            break;
        }
    }

    if (c.outcome == Outcome::Waits) {
        // A request that fails is asked again after growing waits (at once, 0.5 s, 1 s, ...):
        // its line comes twice; an answer that is no good is not asked again.
        const bool asked_again = std::string(c.line) == "Connect Error:";
        auto result = run_until_logged(c.line, asked_again ? 2 : 1);
        EXPECT_TRUE(result.stopped_while_waiting()) << result.err;
        EXPECT_FALSE(result.events.logged_containing("Begin download update files ")) << "nothing may be downloaded";
        EXPECT_FALSE(fs::exists(data() / "version.txt"));
        expect_nothing_bad_stored();
        return;
    }

    if (c.outcome == Outcome::Completes) {
        auto result =
            run(runner_args("agree-and-enter.json", {"--exit-after-entry", "0", "--timeout", "90"}, true), 120);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.events.logged_containing("sample game version 2 running"));
        if (c.line) {
            EXPECT_TRUE(result.events.logged_containing(c.line)) << "no \"" << c.line << "\" line";
        }
        if (c.attempts) {
            EXPECT_EQ(module_requests(c), c.attempts);
        }
        expect_update_complete(sample_server());
        expect_nothing_bad_stored();
        return;
    }

    // Clears: the runner retries while the fault lasts; the test clears it and the update completes.
    Process runner;
    start_runner(runner, runner_args("agree-and-enter.json", {"--exit-after-entry", "0", "--timeout", "240"}, true));
    const double deadline = now_seconds() + kHangSeconds;
    while (now_seconds() < deadline && runner.running() && module_requests(c) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(module_requests(c), 5) << "the runner did not keep asking for the module";
    Events so_far = Events::read(last_events_file());
    EXPECT_FALSE(so_far.handed_over());
    if (c.line) {
        EXPECT_TRUE(so_far.logged_containing(c.line)) << "no \"" << c.line << "\" line";
    }
    EXPECT_FALSE(fs::exists(data() / kGame)) << "a bad body was stored";
    EXPECT_FALSE(fs::exists(data() / "version.txt"));

    if (c.setup == Setup::DevServer) set_faults("[]");
    else fs::copy_file(sample_server() / kGame, www / "server" / kGame, fs::copy_options::overwrite_existing);
    auto status = runner.wait(kHangSeconds);
    if (!status) runner.kill_group(SIGKILL);
    ASSERT_EQ(status, std::optional<int>(0)) << read_text(last_err_file());
    Events events = Events::read(last_events_file());
    EXPECT_TRUE(events.logged_containing("sample game version 2 running"));
    expect_update_complete(sample_server());
    expect_nothing_bad_stored();
}

INSTANTIATE_TEST_SUITE_P(Faults, NetworkFaults, ::testing::ValuesIn(cases()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace reliability
