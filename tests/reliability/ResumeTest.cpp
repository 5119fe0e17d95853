// A large file's received bytes outlive a failed attempt and a killed process: the next attempt
// asks for the rest with a Range request and takes the MD5 over the whole file. When the server
// ignores the Range, the file changed on the server, the kept bytes were damaged or the file
// shrank, the kept bytes are dropped and the file is fetched whole. Kept bytes of a file the
// list no longer names go, and a file below the threshold is never resumed. The real runner
// against the development server (fault switches) and nginx; each case checks the bytes on
// disk and the bytes the server sent.
#include "Harness.h"

#include <csignal>
#include <thread>

namespace reliability {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kSize = 8 * kMiB;
// The first attempt stops here; the staged file holds the whole mebibytes before it.
constexpr std::int64_t kStopAt = kSize * 9 / 10;
constexpr std::int64_t kKeptAtLeast = kStopAt / kMiB * kMiB;
constexpr const char* kBig = "appres/big/large.bin";

enum class Server { DevServer, Nginx };
enum class Change {
    None,             // killed mid-body, started again: the rest is asked for and sent (206)
    WithinOneRun,     // the body is cut short; the retry in the same run continues it
    IgnoresRange,     // the server answers the Range with the whole file
    ChangedOnServer,  // the file's validators changed: If-Range gets the whole file
    Corrupted,        // a kept byte was damaged: the whole file's MD5 fails, fetched again whole
    Shrank,           // the server's file became shorter than the kept bytes until it is fixed
    NoLongerListed,   // the next publication does not list the file: its kept bytes go
    BelowThreshold,   // resume_min_bytes above the file's size: nothing is kept
};

struct ResumeCase {
    Change change;
    Server server;
};

std::string name_of(const ResumeCase& c) {
    const char* changes[] = {"KilledAndRestarted", "CutShortWithinOneRun", "ServerIgnoresRange", "ChangedOnServer",
                             "KeptBytesCorrupted", "ShrankOnServer",       "NoLongerListed",     "BelowThreshold"};
    return std::string(changes[static_cast<int>(c.change)]) + (c.server == Server::Nginx ? "_Nginx" : "_DevServer");
}

std::ostream& operator<<(std::ostream& out, const ResumeCase& c) { return out << name_of(c); }

std::vector<ResumeCase> cases() {
    std::vector<ResumeCase> all;
    for (Change change : {Change::None, Change::WithinOneRun, Change::IgnoresRange, Change::ChangedOnServer,
                          Change::Corrupted, Change::Shrank, Change::NoLongerListed, Change::BelowThreshold})
        all.push_back({change, Server::DevServer});
    for (Change change :
         {Change::None, Change::IgnoresRange, Change::ChangedOnServer, Change::Corrupted, Change::Shrank})
        all.push_back({change, Server::Nginx});
    return all;
}

// One request for the large file as the server saw it.
struct Asked {
    std::string range;
    int status = 0;
};

class Resume : public ReliabilityTest, public ::testing::WithParamInterface<ResumeCase> {
protected:
    bool nginx() const { return GetParam().server == Server::Nginx; }
    fs::path server() const { return nginx() ? work() / "www" / "server" : work() / "server"; }
    std::string request_path() const { return std::string(nginx() ? "/server/" : "/res/") + kBig; }
    fs::path kept() const { return data() / "appres" / "big" / ".large.bin.part"; }
    fs::path kept_record() const { return data() / "appres" / "big" / ".large.bin.part-of"; }

    void publish(const std::string& version, bool with_big, unsigned seed) {
        const fs::path resources = copy_sample_bundles(work() / "resources");
        if (with_big) write_text(resources / kBig, incompressible(static_cast<std::size_t>(kSize), 1));
        write_text(resources / "appres/small/note.bin", incompressible(2048, seed));
        publish_server(resources, version, server());
        fs::remove_all(resources);
    }

    // The requests for the large file so far, and the body bytes sent for them.
    std::vector<Asked> asked() const {
        std::vector<Asked> out;
        if (!nginx()) {
            for (const auto& request : m_game->static_requests(request_path()))
                out.push_back({request.range, request.status});
            return out;
        }
        for (const auto& request : m_nginx.requests())
            if (request.request.find(request_path()) != std::string::npos)
                out.push_back({request.range, request.status});
        return out;
    }
    long long bytes_sent() const {
        if (!nginx()) return static_cast<long long>(m_game->bytes_sent(request_path()));
        long long bytes = 0;
        for (const auto& request : m_nginx.requests())
            if (request.request.find(request_path()) != std::string::npos) bytes += request.bytes;
        return bytes;
    }

    // The size of the staged file (kept or temporary) of the large file, 0 when there is none.
    std::int64_t staged_size() const {
        std::int64_t size = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(data() / "appres" / "big", error))
            if (entry.path().filename().string().rfind(".large.bin.", 0) == 0 && entry.is_regular_file(error))
                size = std::max<std::int64_t>(size, static_cast<std::int64_t>(entry.file_size(error)));
        return size;
    }

    // The first run, killed once the staged file holds the bytes before the stop.
    void run_and_kill() {
        Process runner;
        start_runner(runner, runner_args("agree-and-enter.json", {"--timeout", "60"}));
        const double deadline = now_seconds() + 30;
        while (now_seconds() < deadline && runner.running() && staged_size() < kKeptAtLeast)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(staged_size(), kKeptAtLeast) << "the download never reached the stop";
        runner.kill_group(SIGKILL);
        EXPECT_EQ(runner.wait(10), std::optional<int>(128 + SIGKILL));
        // The server has seen the client go (nginx logs the request when its connection closes).
        const double settle = now_seconds() + 5;
        while (now_seconds() < settle && nginx() && asked().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
};

TEST_P(Resume, KeptBytesAreContinuedOrDroppedAndTheStoredFileIsAlwaysTheListedOne) {
    const ResumeCase& c = GetParam();
    const Change change = c.change;
    publish("1.0.3.4", true, 1);
    const std::string md5 = *read_list(server() / "Version.txt").md5(kBig);
    if (nginx()) {
        testing_support::NginxOptions options;
        options.ranges = change != Change::IgnoresRange;
        // Fast to near the stop, then slow enough to be killed there.
        options.limit_rate_after = "7m";
        options.limit_rate = "512k";
        if (!m_nginx.start(work() / "www", options)) GTEST_SKIP() << m_nginx.error();
        start_game_server(m_nginx.url("/server/"));
    } else {
        start_game_server("", server());
        const std::string stop = change == Change::WithinOneRun
                                     ? R"("truncate": )" + std::to_string(kStopAt)
                                     : R"("stall_after": )" + std::to_string(kStopAt) + R"(, "stall_ms": 30000)";
        set_faults(R"([{"path": ")" + request_path() + R"(", "attempts": [1], )" + stop + "}]");
    }
    write_settings();
    if (change == Change::BelowThreshold) merge_settings({{"resume_min_bytes", 16 * kMiB}});

    if (change == Change::WithinOneRun) {
        auto result = run_to_hand_over();
        ASSERT_EQ(result.status, 0) << result.err;
        const auto requests = asked();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].range, "");
        EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kStopAt) + "-");
        EXPECT_EQ(requests[1].status, 206);
        EXPECT_EQ(bytes_sent(), kSize) << "every byte was sent once";
        EXPECT_EQ(md5_of_file(data() / kBig), md5);
        EXPECT_FALSE(fs::exists(kept()) || fs::exists(kept_record()));
        return;
    }

    run_and_kill();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(fs::exists(data() / kBig));
    const std::int64_t kept_bytes = fs::exists(kept()) ? static_cast<std::int64_t>(fs::file_size(kept())) : 0;
    if (change == Change::BelowThreshold) {
        EXPECT_EQ(kept_bytes, 0) << "a file below the threshold kept its bytes";
        EXPECT_FALSE(fs::exists(kept_record()));
    } else {
        EXPECT_GE(kept_bytes, kKeptAtLeast);
        EXPECT_LT(kept_bytes, kSize);
        EXPECT_TRUE(fs::exists(kept_record()));
    }
    const std::string resumed_range = "bytes=" + std::to_string(kept_bytes) + "-";

    const fs::path served = server() / kBig;
    const std::string original = read_text(served);
    switch (change) {
        case Change::IgnoresRange:
            if (!nginx()) set_faults(R"([{"path": ")" + request_path() + R"(", "ignore_range": true}])");
            break;
        case Change::ChangedOnServer:
            fs::last_write_time(served, fs::last_write_time(served) + std::chrono::hours(1));
            break;
        case Change::Corrupted: {
            std::string bytes = read_text(kept());
            bytes[4096] = static_cast<char>(bytes[4096] ^ 0x20);
            write_text(kept(), bytes);
            break;
        }
        case Change::Shrank:
            fs::resize_file(served, static_cast<std::uintmax_t>(kSize / 2));
            break;
        case Change::NoLongerListed:
            publish("1.0.3.5", false, 2);
            break;
        default:
            break;
    }
    if (!nginx() && change != Change::IgnoresRange) set_faults("[]");
    const std::size_t mark = asked().size();
    const long long sent_before = bytes_sent();

    if (change == Change::Shrank) {
        // The restart meets the short file until it is published again whole.
        Process runner;
        start_runner(runner, runner_args("agree-and-enter.json", {"--exit-after-entry", "0", "--timeout", "60"}));
        const double deadline = now_seconds() + 30;
        while (now_seconds() < deadline && runner.running() && asked().size() < mark + 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(asked().size(), mark + 2) << "the short file was not asked for again";
        write_text(served, original);
        const auto status = runner.wait(60);
        if (!status) runner.kill_group(SIGKILL);
        ASSERT_EQ(status, std::optional<int>(0)) << read_text(last_err_file());
    } else {
        auto result = run_to_hand_over();
        ASSERT_EQ(result.status, 0) << result.err;
        if (change == Change::Corrupted) {
            EXPECT_TRUE(result.events.logged_containing("Download MD5 mismatch "));
        }
    }

    const auto all = asked();
    const std::vector<Asked> again(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    const long long sent = bytes_sent() - sent_before;
    auto ranges = [&again] {
        std::string text;
        for (const auto& request : again) text += "[" + request.range + " -> " + std::to_string(request.status) + "] ";
        return text;
    };
    switch (change) {
        case Change::None:
            ASSERT_EQ(again.size(), 1u) << ranges();
            EXPECT_EQ(again[0].range, resumed_range);
            EXPECT_EQ(again[0].status, 206);
            EXPECT_EQ(sent, kSize - kept_bytes);
            break;
        case Change::IgnoresRange:
        case Change::ChangedOnServer:
            ASSERT_EQ(again.size(), 1u) << ranges();
            EXPECT_EQ(again[0].range, resumed_range);
            EXPECT_EQ(again[0].status, 200);
            EXPECT_EQ(sent, kSize);
            break;
        case Change::Corrupted:
            ASSERT_EQ(again.size(), 2u) << ranges();
            EXPECT_EQ(again[0].range, resumed_range);
            EXPECT_EQ(again[0].status, 206);
            EXPECT_EQ(again[1].range, "") << "the damaged bytes were continued again";
            EXPECT_EQ(sent, (kSize - kept_bytes) + kSize);
            break;
        case Change::Shrank:
            ASSERT_GE(again.size(), 3u) << ranges();
            // Its validators changed with its size (the whole short file, 200) or, where they
            // had not, the Range cannot be met (416): either way the kept bytes go.
            EXPECT_EQ(again[0].range, resumed_range);
            EXPECT_TRUE(again[0].status == 200 || again[0].status == 416) << ranges();
            // The next asks for the whole file (later ones may continue an attempt cut short
            // while the file was put back).
            EXPECT_EQ(again[1].range, "") << ranges();
            EXPECT_TRUE(again.back().status == 200 || again.back().status == 206) << ranges();
            break;
        case Change::NoLongerListed:
            EXPECT_TRUE(again.empty()) << ranges();
            EXPECT_FALSE(fs::exists(data() / kBig));
            break;
        case Change::BelowThreshold:
            ASSERT_EQ(again.size(), 1u) << ranges();
            EXPECT_EQ(again[0].range, "");
            EXPECT_EQ(sent, kSize);
            break;
        case Change::WithinOneRun:
            break;
    }
    if (change != Change::NoLongerListed) {
        EXPECT_EQ(md5_of_file(data() / kBig), md5);
    }
    EXPECT_FALSE(fs::exists(kept()) || fs::exists(kept_record())) << "kept bytes left behind";
    auto problems = update_problems(data(), server());
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

INSTANTIATE_TEST_SUITE_P(Table, Resume, ::testing::ValuesIn(cases()),
                         [](const auto& test) { return name_of(test.param); });

}  // namespace
}  // namespace reliability
