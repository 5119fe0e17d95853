// Several files at once through the real runner: over one TCP connection where nginx speaks
// HTTP/2, over at most as many kept-alive connections as transfers where it speaks HTTP/1.1
// (connections counted in nginx's access log); and a runner killed while some files are held
// by the development server, started again: the stored files are not fetched again, the held
// ones are, and the update completes.
#include "Harness.h"

#include <csignal>
#include <set>
#include <thread>

namespace reliability {
namespace {

constexpr int kExtra = 24;
constexpr int kParallel = 8;

std::string extra_file(int i) { return "appres/extra/file" + std::to_string(100 + i) + ".bin"; }

class ParallelDownloads : public ReliabilityTest {
protected:
    // The sample's version 2 and a set of small files.
    fs::path publish_with_extras(const fs::path& out) {
        const fs::path resources = copy_sample_bundles(work() / "resources");
        for (int i = 0; i < kExtra; ++i)
            write_text(resources / extra_file(i), incompressible(8192, static_cast<unsigned>(i + 1)));
        publish_server(resources, "1.0.3.4", out);
        fs::remove_all(resources);
        return out;
    }
};

TEST_F(ParallelDownloads, OverHttp2EveryRequestSharesOneConnectionAndOverHttp1AtMostOnePerTransfer) {
    struct Row {
        const char* name;
        bool http2;
    };
    const fs::path server = publish_with_extras(work() / "server");
    for (const Row& row : {Row{"HTTP/2 with prior knowledge", true}, Row{"HTTP/1.1", false}}) {
        SCOPED_TRACE(row.name);
        set_data(work() / (row.http2 ? "data-h2" : "data-h1"));
        // nginx in front of a development server that holds each small file a while, so that
        // the transfers overlap even on loopback.
        devserver::Options upstream_options;
        upstream_options.static_dir = server.string();
        upstream_options.faults = {devserver::parse_fault_switch("/res/appres/extra/*=delay:30")};
        devserver::DevServer upstream(std::move(upstream_options));
        upstream.start();
        testing_support::NginxOptions options;
        options.http2 = row.http2;
        options.proxy_to = "127.0.0.1:" + std::to_string(upstream.port());
        if (!m_nginx.start(work() / "www", options)) GTEST_SKIP() << m_nginx.error();
        start_game_server(m_nginx.url("/res/"));
        write_settings();
        merge_settings({{"parallel_downloads", kParallel}, {"http2_prior_knowledge", row.http2}});

        auto result = run_to_hand_over();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.events.logged_containing("sample game version 2 running"));
        expect_update_complete(server);
        m_nginx.stop();  // every request logged

        const auto requests = m_nginx.requests();
        std::set<std::string> protocols;
        int files = 0;
        for (const auto& request : requests) {
            protocols.insert(request.request.substr(request.request.rfind(' ') + 1));
            files += request.request.find("/res/appres/") != std::string::npos;
        }
        EXPECT_EQ(files, kExtra + 1);  // the extras and the game module
        if (row.http2) {
            EXPECT_EQ(protocols, std::set<std::string>{"HTTP/2.0"});
            EXPECT_EQ(m_nginx.connections(), 1) << "the list and every file over one connection";
        } else {
            EXPECT_EQ(protocols, std::set<std::string>{"HTTP/1.1"});
            EXPECT_GT(m_nginx.connections(), 1);
            EXPECT_LE(m_nginx.connections(), kParallel);
        }
    }
}

TEST_F(ParallelDownloads, AKillWhileSomeFilesAreHeldLeavesTheStoredOnesAndTheRestartFetchesOnlyTheRest) {
    const fs::path server = publish_with_extras(work() / "server");
    start_game_server("", server);
    // Two files are held until the kill; the others are stored meanwhile.
    const std::string held_a = "/res/" + extra_file(2);
    const std::string held_b = "/res/" + extra_file(kExtra - 3);
    set_faults(R"([{"path": ")" + held_a + R"(", "delay_ms": 60000}, {"path": ")" + held_b +
               R"(", "delay_ms": 60000}])");
    write_settings();
    merge_settings({{"parallel_downloads", 4}});

    Process runner;
    start_runner(runner, runner_args("agree-and-enter.json", {"--timeout", "60"}));
    auto stored = [&] {
        int count = 0;
        for (int i = 0; i < kExtra; ++i) count += fs::exists(data() / extra_file(i));
        return count;
    };
    const double deadline = now_seconds() + 30;
    // Two places hold the held files; the other two go on until everything else is stored.
    while (now_seconds() < deadline && runner.running() && stored() < kExtra - 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(stored(), kExtra - 2);
    runner.kill_group(SIGKILL);
    EXPECT_EQ(runner.wait(10), std::optional<int>(128 + SIGKILL));
    EXPECT_FALSE(fs::exists(data() / extra_file(2)));
    EXPECT_FALSE(fs::exists(data() / extra_file(kExtra - 3)));
    EXPECT_FALSE(read_record(data()).present);
    auto problems = record_problems(data());
    EXPECT_TRUE(problems.empty()) << joined(problems);

    set_faults("[]");  // also resets the attempt counts
    auto result = run_to_hand_over();
    ASSERT_EQ(result.status, 0) << result.err;
    for (int i = 0; i < kExtra; ++i) {
        const std::string path = "/res/" + extra_file(i);
        EXPECT_EQ(attempts(path), path == held_a || path == held_b ? 1 : 0) << path;
    }
    expect_update_complete(server);
}

}  // namespace
}  // namespace reliability
