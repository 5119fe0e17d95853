// The runner killed with SIGKILL at twenty points of an update (while a request is held, in the
// middle of a small or a 64 MiB body, while a file or the record is being written, after the
// record is in place), then started again. Every start must complete, nothing torn may lie at
// a final path, and the record must always parse and never claim a file it does not describe.
#include "Harness.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace reliability {
namespace {

constexpr const char* kVersionA = "1.0.3.2";
constexpr const char* kVersionB = "1.0.3.3";
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kBigSize = 64 * kMiB;

constexpr const char* kA1 = "appres/data/a1.bin";
constexpr const char* kA2 = "appres/data/a2.bin";
constexpr const char* kBig = "appres/data/b_big.bin";
constexpr const char* kC1 = "appres/data/c1.bin";
constexpr const char* kGame = "appres/hybrid/game.dll.bytes";
constexpr const char* kZ1 = "appres/zz/z1.bin";

// Bytes that do not compress and differ per seed.
std::string noise(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < size; i += 8) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, size - i));
    }
    return out;
}

enum class Trigger {
    HeldRequest,   // the request has reached the server, which holds its answer
    MidBody,       // the server stalls after `offset` bytes of the body
    Writing,       // the atomic writer created its temporary file for the path
    RecordInPlace  // the record was renamed into place
};

struct KillPoint {
    const char* name;
    bool from_a;  // over a completed update to version A, else a fresh data folder
    Trigger trigger;
    std::string path;      // resource path ("" with the version check and the list: see url)
    std::string url_path;  // the request path the server sees
    std::int64_t offset = 0;
};

std::string res(const std::string& path) { return "/res/" + path; }

std::vector<KillPoint> kill_points() {
    return {
        {"version check held", false, Trigger::HeldRequest, "", "/tv3update"},
        {"resource list held", false, Trigger::HeldRequest, "", "/res/Version.txt"},
        {"first small file requested", false, Trigger::HeldRequest, kA1, res(kA1)},
        {"first small file mid-body", false, Trigger::MidBody, kA1, res(kA1), 1024},
        {"first small file being written", false, Trigger::Writing, kA1, res(kA1)},
        {"between small files", false, Trigger::HeldRequest, kA2, res(kA2)},
        {"second small file mid-body", false, Trigger::MidBody, kA2, res(kA2), 8192},
        {"large file requested", false, Trigger::HeldRequest, kBig, res(kBig)},
        {"large file, headers only", false, Trigger::MidBody, kBig, res(kBig), 0},
        {"large file at 1 MiB", false, Trigger::MidBody, kBig, res(kBig), kMiB},
        {"large file at 32 MiB", false, Trigger::MidBody, kBig, res(kBig), 32 * kMiB},
        {"large file one byte short", false, Trigger::MidBody, kBig, res(kBig), kBigSize - 1},
        {"large file being written", false, Trigger::Writing, kBig, res(kBig)},
        {"after the large file", false, Trigger::HeldRequest, kC1, res(kC1)},
        {"game module being written", false, Trigger::Writing, kGame, res(kGame)},
        {"last file requested", false, Trigger::HeldRequest, kZ1, res(kZ1)},
        {"record being written", false, Trigger::Writing, "version.txt", ""},
        {"record in place, loading stage", false, Trigger::RecordInPlace, "version.txt", ""},
        {"over A: a recorded file replaced", true, Trigger::HeldRequest, kBig, res(kBig)},
        {"over A: record being written", true, Trigger::Writing, "version.txt", ""},
    };
}

class CrashConsistency : public ReliabilityTest {
protected:
    void SetUp() override {
        ReliabilityTest::SetUp();
        if (IsSkipped()) return;
        // Version A: the sample's version 2 and four small files. Version B: the same with a
        // 64 MiB file added and two of the small files changed.
        const fs::path a = copy_sample_bundles(work() / "resources-a");
        write_text(a / kA1, noise(4096, 1));
        write_text(a / kA2, noise(16384, 2));
        write_text(a / kC1, noise(8192, 3));
        write_text(a / kZ1, noise(2048, 4));
        m_server_a = publish_server(a, kVersionA, work() / "server-a");
        const fs::path b = copy_sample_bundles(work() / "resources-b");
        write_text(b / kA1, noise(4096, 11));
        write_text(b / kA2, noise(16384, 2));
        write_text(b / kBig, noise(static_cast<std::size_t>(kBigSize), 5));
        write_text(b / kC1, noise(8192, 13));
        write_text(b / kZ1, noise(2048, 4));
        m_server_b = publish_server(b, kVersionB, work() / "server-b");
        fs::remove_all(a);
        fs::remove_all(b);
        m_list_a = read_list(m_server_a / "Version.txt");
        m_list_b = read_list(m_server_b / "Version.txt");
    }

    // A data folder holding a completed update to version A.
    void make_snapshot_a() {
        set_data(work() / "snapshot-a");
        start_game_server("", m_server_a);
        write_settings();
        auto result = run_to_hand_over();
        ASSERT_EQ(result.status, 0) << result.err;
        expect_update_complete(m_server_a);
        stop_game_server();
    }

    // Every file at a final path holds the bytes of version A or B: nothing torn.
    std::vector<std::string> torn_files() const {
        std::vector<std::string> problems;
        for (const auto& file : files_below(data())) {
            if (is_temporary_name(file) || is_client_own(file)) continue;
            const std::string md5 = md5_of_file(data() / file);
            if (m_list_a.md5(file) != md5 && m_list_b.md5(file) != md5)
                problems.push_back("torn or foreign file: " + file);
        }
        return problems;
    }

    // What the update to B stores before it asks for the point's file: the files listed before
    // it (the download follows the list) whose bytes differ from what the data folder holds.
    std::vector<ListEntry> stored_before(const KillPoint& point) const {
        if (point.path.empty()) return {};
        const ResourceList packaged = packaged_list();
        std::vector<ListEntry> out;
        for (const auto& entry : m_list_b.entries) {
            if (entry.path == point.path) break;
            auto current =
                point.from_a && m_list_a.md5(entry.path) ? m_list_a.md5(entry.path) : packaged.md5(entry.path);
            if (current != entry.md5) out.push_back(entry);
        }
        return out;
    }

    bool all_stored(const std::vector<ListEntry>& entries) const {
        for (const auto& entry : entries) {
            const fs::path file = data() / entry.path;
            if (!fs::is_regular_file(file) || md5_of_file(file) != entry.md5) return false;
        }
        return true;
    }

    std::string fault_rule(const KillPoint& point) const {
        // Held long enough to be killed inside the hold; the server's stop ends it early.
        if (point.trigger == Trigger::HeldRequest)
            return R"([{"path": ")" + point.url_path + R"(", "delay_ms": 60000}])";
        if (point.trigger == Trigger::MidBody)
            return R"([{"path": ")" + point.url_path + R"(", "stall_after": )" + std::to_string(point.offset) +
                   R"(, "stall_ms": 60000}])";
        return "[]";
    }

    // Runs to the point and kills the runner there. Problems go to `problems`.
    void run_and_kill(const KillPoint& point, std::vector<std::string>& problems, bool& left_temporary) {
        start_game_server("", m_server_b);
        set_faults(fault_rule(point));
        write_settings();
        const fs::path folder = point.path == "version.txt" ? data() : (data() / point.path).parent_path();
        fs::create_directories(folder);
        std::unique_ptr<FolderWatch> watch;
        const std::string name = fs::path(point.path).filename().string();
        // The atomic writer's ".<name>.tmp-..." or, for a file large enough to resume, its kept
        // bytes ".<name>.part".
        if (point.trigger == Trigger::Writing) watch = std::make_unique<FolderWatch>(folder, "." + name + ".");
        if (point.trigger == Trigger::RecordInPlace) watch = std::make_unique<FolderWatch>(folder, "", "version.txt");
        if (watch && !watch->ok()) {
            problems.push_back("cannot watch " + folder.string());
            return;
        }

        Process runner;
        start_runner(runner, runner_args("agree-and-enter.json", {"--timeout", "60"}));
        bool reached = false;
        if (watch) {
            reached = watch->wait(kHangSeconds, [&runner] { runner.kill_group(SIGKILL); });
        } else {
            const double deadline = now_seconds() + kHangSeconds;
            auto wait_until = [&deadline](const std::function<bool()>& done) {
                while (!done() && now_seconds() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return done();
            };
            reached = wait_until([&] { return attempts(point.url_path) >= 1; });
            // A stalled body: the server has sent the bytes before the stall.
            if (reached && point.trigger == Trigger::MidBody)
                reached = wait_until(
                    [&] { return game().bytes_sent(point.url_path) >= static_cast<std::uint64_t>(point.offset); });
            // A held request: the files before it are stored in the background; the kill must
            // find them on disk (kills mid-store are the writing points).
            const auto before = stored_before(point);
            if (reached && point.trigger == Trigger::HeldRequest && !wait_until([&] { return all_stored(before); }))
                problems.push_back("the files before " + point.path + " were never stored");
            runner.kill_group(SIGKILL);
        }
        auto status = runner.wait(10);
        if (!reached) problems.push_back("the point was never reached");
        if (status != 128 + SIGKILL)
            problems.push_back("the runner was not killed there (status " + std::to_string(status.value_or(-1)) + ")");
        stop_game_server();

        // Where the events file says it was.
        Events events = Events::read(last_events_file());
        if (events.handed_over()) problems.push_back("handed over before the kill");
        if ((point.trigger == Trigger::HeldRequest || point.trigger == Trigger::MidBody) && !point.path.empty()) {
            const std::string begun = events.last_download_begun();
            if (begun.size() < point.path.size() ||
                begun.compare(begun.size() - point.path.size(), point.path.size(), point.path) != 0)
                problems.push_back("the last download begun was " + begun + ", not " + point.path);
        }
        const auto below = files_below(data());
        left_temporary =
            !temporary_files(data()).empty() || std::any_of(below.begin(), below.end(), is_kept_for_resume);

        // The state the kill left: nothing torn, the record absent or sound.
        for (const auto& problem : torn_files()) problems.push_back(problem);
        for (const auto& problem : record_problems(data())) problems.push_back("after the kill: " + problem);
        Record record = read_record(data());
        if (record.parses() && record.version != kVersionA && record.version != kVersionB && !record.version.empty())
            problems.push_back("record version " + record.version);
    }

    // Starts again without faults: the update completes and version B runs.
    void restart(std::vector<std::string>& problems, std::size_t& temporaries_left, bool& unrecorded) {
        start_game_server("", m_server_b);
        write_settings();
        auto result = run_to_hand_over();
        unrecorded = !read_record(data()).present;
        if (result.status != 0) problems.push_back("the restart ended with status " + std::to_string(result.status));
        if (!result.events.logged_containing("sample game version 2 running"))
            problems.push_back("the restart did not run version 2 of the game");
        for (const auto& problem : update_problems(data(), m_server_b, true))
            problems.push_back("after the restart: " + problem);
        for (const auto& problem : torn_files()) problems.push_back("after the restart: " + problem);
        // A record's temporary file stays until the next update that downloads: a few hundred bytes.
        for (const auto& file : temporary_files(data()))
            if (file.rfind(".version.txt.tmp-", 0) != 0) {
                ++temporaries_left;
                m_temporaries_named.push_back(file);
            }
        stop_game_server();
    }

    fs::path m_server_a;
    fs::path m_server_b;
    ResourceList m_list_a;
    ResourceList m_list_b;
    std::vector<std::string> m_temporaries_named;  // left after a restart, for the failure message
};

TEST_F(CrashConsistency, EveryStartAfterAKillCompletesAndNothingTornIsEverUsed) {
    const auto points = kill_points();
    ASSERT_EQ(points.size(), 20u);
    ASSERT_EQ(m_list_b.md5(kBig).has_value(), true);
    make_snapshot_a();
    if (HasFatalFailure()) return;
    const fs::path snapshot = data();

    std::size_t survived = 0;
    std::size_t mid_write = 0;
    std::size_t writing_points = 0;
    std::size_t temporaries_after_restarts = 0;
    std::size_t unrecorded_restarts = 0;
    std::string table = "| # | kill point | survived | notes |\n|---|---|---|---|\n";
    const double started = now_seconds();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const KillPoint& point = points[i];
        SCOPED_TRACE(point.name);
        set_data(work() / ("point-" + std::to_string(i + 1)));
        if (point.from_a) fs::copy(snapshot, data(), fs::copy_options::recursive);
        std::vector<std::string> problems;
        bool left_temporary = false;
        std::size_t temporaries_left = 0;
        bool unrecorded = false;
        run_and_kill(point, problems, left_temporary);
        restart(problems, temporaries_left, unrecorded);
        EXPECT_TRUE(problems.empty()) << joined(problems);
        survived += problems.empty();
        if (point.trigger == Trigger::Writing) {
            ++writing_points;
            mid_write += left_temporary;
        }
        temporaries_after_restarts += temporaries_left;
        std::string notes = left_temporary ? "killed mid-write" : "";
        if (unrecorded) notes += std::string(notes.empty() ? "" : "; ") + "every file was stored: no record";
        unrecorded_restarts += unrecorded;
        if (!problems.empty()) notes += (notes.empty() ? "" : "; ") + problems.front();
        table += "| " + std::to_string(i + 1) + " | " + point.name + " | " + (problems.empty() ? "yes" : "no") + " | " +
                 notes + " |\n";
        fs::remove_all(data());
    }
    const double seconds = now_seconds() - started;
    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "kill points survived: %zu of %zu; write points killed mid-write: %zu of %zu; temporary files "
                  "of resource files left after the restarts: %zu; restarts that found every file stored and wrote no "
                  "record: %zu; "
                  "%.1f s\n",
                  survived, points.size(), mid_write, writing_points, temporaries_after_restarts, unrecorded_restarts,
                  seconds);
    std::printf("%s%s", table.c_str(), summary);
    write_text(logs() / "summary.md", table + summary);
    EXPECT_EQ(survived, points.size());
    EXPECT_EQ(temporaries_after_restarts, 0u) << "interrupted writes of resource files left their temporary files: "
                                              << ::testing::PrintToString(m_temporaries_named);
}

// An update interrupted after it replaced a file that an earlier update recorded, followed by a
// start against a server that went back to the earlier version: the recorded copy must not be
// taken for the earlier version's file.
TEST_F(CrashConsistency, AServerRolledBackAfterAnInterruptedUpdateGetsItsOwnFilesBack) {
    make_snapshot_a();
    if (HasFatalFailure()) return;
    const fs::path snapshot = data();
    set_data(work() / "rolled-back");
    fs::copy(snapshot, data(), fs::copy_options::recursive);
    std::vector<std::string> problems;
    bool left_temporary = false;
    run_and_kill({"over A: a recorded file replaced", true, Trigger::HeldRequest, kBig, res(kBig)}, problems,
                 left_temporary);
    ASSERT_TRUE(problems.empty()) << joined(problems);
    ASSERT_EQ(md5_of_file(data() / kA1), *m_list_b.md5(kA1)) << "the interrupted update had replaced " << kA1;

    start_game_server("", m_server_a);
    write_settings();
    auto result = run_to_hand_over();
    ASSERT_EQ(result.status, 0) << result.err;
    expect_update_complete(m_server_a);
    EXPECT_EQ(md5_of_file(data() / kA1), *m_list_a.md5(kA1));
}

}  // namespace
}  // namespace reliability
