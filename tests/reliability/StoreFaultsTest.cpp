// A file of the update that cannot be stored, for each way the disk refuses it (full, a
// read-only folder, a folder where the file should go), at the first, a middle and the last
// place of the download, on a fresh install and over an earlier update (the last place also
// with every file transferred at once): the update stops
// with the store error line, nothing after it is stored, the record never names a file that
// is not on disk with its bytes, and the next start after the disk recovers completes. The
// real runner against the development server (game server) and nginx (resource server).
#include "Harness.h"

#include <sys/statvfs.h>

namespace reliability {
namespace {

enum class Fault { FullDisk, ReadOnlyFolder, FolderInPlace };
enum class Position { First, Middle, Last };
enum class Install { Fresh, OverAnEarlierUpdate };

struct StoreCase {
    Fault fault;
    Position position;
    Install install;
    const char* host;
    int parallel = 1;  // files transferred at once
};

std::string name_of(const StoreCase& c) {
    const char* faults[] = {"FullDisk", "ReadOnlyFolder", "FolderInPlace"};
    const char* positions[] = {"First", "Middle", "Last"};
    const char* installs[] = {"Fresh", "OverAnEarlierUpdate"};
    return std::string(faults[static_cast<int>(c.fault)]) + "_" + positions[static_cast<int>(c.position)] + "_" +
           installs[static_cast<int>(c.install)] + "_" + c.host +
           (c.parallel > 1 ? "_Parallel" + std::to_string(c.parallel) : "");
}

std::ostream& operator<<(std::ostream& out, const StoreCase& c) { return out << name_of(c); }

// Each in a folder of its own (the read-only case mounts it); in list order they stand before
// the game module, between it and the last sample file, and after everything.
const std::vector<std::string> kFiles = {"appres/a/one.bin", "appres/m/two.bin", "appres/z/three.bin"};
constexpr const char* kGame = "appres/hybrid/game.dll.bytes";
constexpr std::size_t kSmall = 1024;
// Kept in memory while it arrives (under 4 MiB) and written by the background commits, where
// the failure shows only after the chain has moved on. The full disk leaves room for
// everything else (the 1.4 MB game module, the preferences and their journal).
constexpr std::size_t kFaulty = 3840 * 1024;
constexpr std::uint64_t kRoomLeft = 3 * 1024 * 1024;

const std::string& faulty_file(const StoreCase& c) { return kFiles[static_cast<std::size_t>(c.position)]; }

std::vector<StoreCase> cases() {
    std::vector<StoreCase> all;
    for (Fault fault : {Fault::FullDisk, Fault::ReadOnlyFolder, Fault::FolderInPlace})
        for (Position position : {Position::First, Position::Middle, Position::Last})
            for (Install install : {Install::Fresh, Install::OverAnEarlierUpdate}) {
                all.push_back({fault, position, install, "desktop"});
                // The host plays no part in storing; the case that lost installs runs on both,
                // and with every file transferred at once.
                if (position == Position::Last) {
                    all.push_back({fault, position, install, "java"});
                    all.push_back({fault, position, install, "desktop", 4});
                }
            }
    return all;
}

class StoreFaults : public ReliabilityTest, public ::testing::WithParamInterface<StoreCase> {
protected:
    fs::path www() const { return work() / "www"; }

    // The sample's version 2 with the three files; the faulty one is large in the new version.
    fs::path publish_version(const std::string& name, const std::string& version, unsigned seed,
                             const std::string& large) {
        const fs::path resources = copy_sample_bundles(work() / ("resources-" + name));
        for (std::size_t i = 0; i < kFiles.size(); ++i)
            write_text(resources / kFiles[i],
                       incompressible(kFiles[i] == large ? kFaulty : kSmall, seed + static_cast<unsigned>(i)));
        return publish_server(resources, version, www() / name);
    }

    RunResult run_on_host(const std::vector<std::string>& extra, double timeout, bool paced) {
        std::vector<std::string> args = {"--host", GetParam().host};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(runner_args("agree-and-enter.json", args, paced), timeout);
    }

    // Skips the test when the JVM cannot be started here.
    bool host_missing(const RunResult& result) const {
        return std::string(GetParam().host) == "java" && result.status == 1 &&
               result.err.find("cannot start the host") != std::string::npos;
    }

    // The files the download asks for, in order.
    std::vector<std::string> download_order() const {
        if (GetParam().install == Install::OverAnEarlierUpdate) return kFiles;
        return {kFiles[0], kGame, kFiles[1], kFiles[2]};
    }

    // The bytes a path held before the faulty run (empty: none).
    std::map<std::string, std::string> md5s_before() const {
        std::map<std::string, std::string> out;
        for (const auto& path : download_order())
            if (fs::is_regular_file(data() / path)) out[path] = md5_of_file(data() / path);
        return out;
    }

    Mount m_disk;
    Mount m_read_only;
};

TEST_P(StoreFaults, StopTheUpdateRecordNothingUnstoredAndTheNextStartCompletes) {
    const StoreCase& c = GetParam();
    if (c.fault == Fault::FullDisk) {
        if (!m_disk.tmpfs(work() / "disk", "64m")) GTEST_SKIP() << m_disk.error();
        set_data(work() / "disk" / "data");
    }
    fs::create_directories(www());
    if (!m_nginx.start(www())) GTEST_SKIP() << m_nginx.error();
    set_runner_env(std::string(c.host) == "java"
                       ? std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:"
                                                  "abort_on_error=1"}
                       : std::vector<std::string>{});
    const fs::path server_new = publish_version("new", "1.0.3.4", 11, faulty_file(c));

    if (c.install == Install::OverAnEarlierUpdate) {
        const fs::path server_old = publish_version("old", "1.0.3.3", 1, "");
        start_game_server(m_nginx.url("/old/"));
        write_settings();
        merge_settings({{"parallel_downloads", c.parallel}});
        auto earlier = run_on_host({"--exit-after-entry", "0", "--timeout", "60"}, 90, false);
        if (host_missing(earlier)) GTEST_SKIP() << earlier.err;
        ASSERT_EQ(earlier.status, 0) << earlier.err;
        auto problems = update_problems(data(), server_old);
        ASSERT_TRUE(problems.empty()) << joined(problems);
    }
    start_game_server(m_nginx.url("/new/"));
    write_settings();
    merge_settings({{"parallel_downloads", c.parallel}});

    const fs::path faulty = data() / faulty_file(c);
    std::string reason;
    switch (c.fault) {
        case Fault::FullDisk: {
            struct statvfs disk {};
            ASSERT_EQ(::statvfs((work() / "disk").c_str(), &disk), 0);
            const std::uint64_t free_bytes = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
            ASSERT_GT(free_bytes, kRoomLeft);
            write_text(work() / "disk" / "filler", std::string(free_bytes - kRoomLeft, 'f'));
            reason = "No space left on device";
            break;
        }
        case Fault::ReadOnlyFolder:
            fs::create_directories(faulty.parent_path());
            if (!m_read_only.read_only(faulty.parent_path())) GTEST_SKIP() << m_read_only.error();
            reason = "Read-only file system";
            break;
        case Fault::FolderInPlace:
            fs::remove(faulty);
            write_text(faulty / "keep", "a folder where the file should go");
            reason = "Is a directory";
            break;
    }
    const auto before = md5s_before();

    auto stopped = run_until(runner_args("agree-and-enter.json", {"--host", c.host}, true), "the store error line",
                             [](const Events& events) {
                                 for (const auto& line : events.log_texts())
                                     if (line.rfind("write download file to disk exception ", 0) == 0) return true;
                                 return false;
                             });
    if (host_missing(stopped)) GTEST_SKIP() << stopped.err;
    EXPECT_TRUE(stopped.stopped_while_waiting()) << stopped.err;
    EXPECT_FALSE(stopped.events.logged_containing("DownLoadFiles End"));
    bool line_found = false;
    for (const auto& line : stopped.events.log_texts())
        if (line.rfind("write download file to disk exception ", 0) == 0) {
            line_found = true;
            EXPECT_NE(line.find(reason), std::string::npos) << line;
            // A full disk is shared: with every file arriving at once, the file whose bytes met
            // it first is the one named.
            const auto order = download_order();
            const bool names_faulty = line.find(faulty.string()) != std::string::npos;
            const bool names_one = std::any_of(order.begin(), order.end(), [&](const std::string& path) {
                return line.find((data() / path).string()) != std::string::npos;
            });
            EXPECT_TRUE(names_faulty || (c.fault == Fault::FullDisk && c.parallel > 1 && names_one))
                << "the line names the file: " << line;
        }
    EXPECT_TRUE(line_found) << "no store error line";
    // No record: a fresh install had none, and an update that replaces recorded files removes
    // it before it starts. Whatever is on disk, no record claims it.
    EXPECT_FALSE(fs::exists(data() / "version.txt"));
    auto problems = record_problems(data());
    EXPECT_TRUE(problems.empty()) << joined(problems);
    // Nothing at or after the faulty file was stored, and once the failure was seen no request
    // went out: only the one in flight then was let finish.
    const auto order = download_order();
    for (auto it = std::find(order.begin(), order.end(), faulty_file(c)); it != order.end(); ++it) {
        const fs::path file = data() / *it;
        const auto was = before.find(*it);
        if (was == before.end()) EXPECT_FALSE(fs::is_regular_file(file)) << *it << " was stored after the failed store";
        else EXPECT_EQ(md5_of_file(file), was->second) << *it << " was replaced after the failed store";
    }
    const auto texts = stopped.events.log_texts();
    const auto error_line = std::find_if(texts.begin(), texts.end(), [](const std::string& line) {
        return line.rfind("write download file to disk exception ", 0) == 0;
    });
    EXPECT_EQ(std::count_if(error_line, texts.end(),
                            [](const std::string& line) { return line.rfind("Begin download update files ", 0) == 0; }),
              0);
    EXPECT_TRUE(temporary_files(data()).empty()) << ::testing::PrintToString(temporary_files(data()));

    // The disk recovers: the next start hashes what is stored and completes.
    switch (c.fault) {
        case Fault::FullDisk:
            fs::remove(work() / "disk" / "filler");
            break;
        case Fault::ReadOnlyFolder:
            m_read_only.remove();
            break;
        case Fault::FolderInPlace:
            fs::remove_all(faulty);
            break;
    }
    auto recovered = run_on_host({"--exit-after-entry", "0", "--timeout", "60"}, 90, false);
    ASSERT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_TRUE(recovered.events.logged_containing("sample game version 2 running"));
    problems = update_problems(data(), server_new);
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

INSTANTIATE_TEST_SUITE_P(Table, StoreFaults, ::testing::ValuesIn(cases()),
                         [](const auto& test) { return name_of(test.param); });

}  // namespace
}  // namespace reliability
