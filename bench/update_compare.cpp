// Reading and comparing the resource server's list against the packaged list and the local
// download record (the version check's list steps, no network), as whole processes: this
// program's --compare mode reads the three list files and compares them as the client does, in
// a fresh process, against one awk process doing the same comparison over the same files.
// Goals: ours >= 3x faster than awk at 20,000 entries, and 100,000 entries within 5x the
// 20,000-entry time. The --compare runs also say where their time goes (start, read, compare).
//   bench-update-compare [--help] [--rounds N]
//   bench-update-compare --compare FOLDER     (one comparison; prints its count and phases)
#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/Processes.h"
#include "bench/support/Verdict.h"
#include "engine/core/Engine.h"
#include "engine/fs/Files.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/update/VersionMgr.h"
#include "tests/support/VersionMgrAccess.h"


namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string fake_md5(std::uint64_t seed) {
    static const char* hex = "0123456789abcdef";
    std::string out(32, '0');
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (int i = 0; i < 32; ++i) {
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ULL;
        out[static_cast<std::size_t>(i)] = hex[(x >> 59) & 15];
    }
    return out;
}

struct Lists {
    std::string server, packaged, record;
    fs::path folder;
    std::size_t expected_listed = 0;
};

// n entries; 2% changed against the package, 1% not packaged, a record of 5% of the paths.
Lists make_lists(int n, const fs::path& folder) {
    Lists lists;
    lists.folder = folder;
    lists.server = "version,1.0.3.2\n";
    lists.packaged = "version,1.0.3.0\n";
    lists.record = "version,1.0.3.1\n";
    for (int i = 0; i < n; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "appres/group%03d/item%06d.bytes", i % 500, i);
        std::string md5 = fake_md5(static_cast<std::uint64_t>(i));
        lists.server += std::string(path) + "," + md5 + "," + std::to_string(4096 + i % 1000) + "\n";
        if (i % 100 == 7) {
            ++lists.expected_listed;  // not packaged
        } else if (i % 50 == 3) {
            lists.packaged += std::string(path) + "," + fake_md5(static_cast<std::uint64_t>(i) + 1000000) + "\n";
            ++lists.expected_listed;
        } else {
            lists.packaged += std::string(path) + "," + md5 + "\n";
        }
        if (i % 20 == 0) lists.record += std::string(path) + "," + md5 + "\n";
    }
    fs::create_directories(folder);
    std::ofstream(folder / "Version.txt", std::ios::binary) << lists.server;
    std::ofstream(folder / "packaged.txt", std::ios::binary) << lists.packaged;
    std::ofstream(folder / "version.txt", std::ios::binary) << lists.record;
    return lists;
}

// The same decision in awk: packaged and record into tables, then every server entry whose
// MD5 (carriage return removed) differs from the packaged one, or that is not packaged.
const char* kAwk =
    "FILENAME == ARGV[1] { if ($1 != \"version\") pkg[$1] = $2; next }\n"
    "FILENAME == ARGV[2] { if ($1 != \"version\") rec[$1] = $2; next }\n"
    "$1 == \"version\" { next }\n"
    "{ m = $2; sub(/\\r$/, \"\", m); if (($1 in pkg) && pkg[$1] == m) next; n++ }\n"
    "END { print n }\n";

std::vector<std::string> awk_command(const fs::path& folder) {
    return {"awk", "-F,", "-f", (folder / "compare.awk").string(), (folder / "packaged.txt").string(),
            (folder / "version.txt").string(), (folder / "Version.txt").string()};
}

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// One comparison in this process, as a fresh client makes it: the three lists read from their
// files, then compared. Prints the number of files to download and the phases in ms.
int compare_mode(const fs::path& folder) {
    const auto started = Clock::now();
    engine::EngineOptions options;
    options.pacing = engine::Pacing::Unpaced;
    engine::Engine engine(std::move(options));
    Debug::EnableLog = false;
    DownloadConfig::downLoadPath = folder.string();
    GameDefine::ResURL = "http://127.0.0.1:1/res/";
    const auto engine_ready = Clock::now();
    std::string server = engine::files::read_text((folder / "Version.txt").string());
    std::string packaged = engine::files::read_text((folder / "packaged.txt").string());
    std::string record = engine::files::read_text((folder / "version.txt").string());
    const auto read = Clock::now();
    auto mgr = VersionMgr::Create();
    VersionMgrAccess::TakeServerList(*mgr, server);
    VersionMgrAccess::TakePackagedList(*mgr, packaged);
    VersionMgrAccess::TakeLocalRecord(*mgr, record);
    const auto parsed = Clock::now();
    if (VersionMgrAccess::CompareVersion(*mgr)) VersionMgrAccess::CompareMd5Local(*mgr);
    const auto compared = Clock::now();
    std::printf("%zu %.3f %.3f %.3f %.3f\n", mgr->list_need_update().size(), ms_between(started, engine_ready),
                ms_between(engine_ready, read), ms_between(read, parsed), ms_between(parsed, compared));
    std::fflush(stdout);
    std::_Exit(0);  // a client never frees the manager; neither does this run
}

// What a --compare run printed: the count and its phases.
struct Phases {
    std::size_t listed = 0;
    double engine = 0, read = 0, parse = 0, compare = 0;
};

Phases phases_of(const std::vector<std::string>& command, const fs::path& out) {
    if (bench::run_process(command, out.string()).exit_status != 0) throw std::runtime_error(command[0] + " failed");
    Phases p;
    std::FILE* file = std::fopen(out.c_str(), "r");
    if (!file || std::fscanf(file, "%zu %lf %lf %lf %lf", &p.listed, &p.engine, &p.read, &p.parse, &p.compare) < 1)
        p.listed = 0;
    if (file) std::fclose(file);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--compare") == 0) return compare_mode(argv[2]);
    int rounds = 11;
    if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
        rounds = std::max(1, std::atoi(argv[2]));
    } else if (argc > 1) {
        std::printf("usage: bench-update-compare [--rounds N] | --compare FOLDER\n\nCompares lists of 20,000 and "
                    "100,000 entries in fresh processes of this program and\nwith awk, in turns (N pairs, default "
                    "11), and prints the speed ratios (goals: >= 3x\nawk at 20,000; 100,000 within 5x the 20,000 time).\n");
        return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    fs::path root = fs::temp_directory_path() / ("torva-bench-compare-" + std::to_string(::getpid()));
    int status = 0;
    try {
        const int sizes[2] = {20000, 100000};
        double ours_ms[2] = {0, 0};
        for (int s = 0; s < 2; ++s) {
            Lists lists = make_lists(sizes[s], root / std::to_string(sizes[s]));
            std::ofstream(lists.folder / "compare.awk") << kAwk;
            const std::vector<std::string> ours = {bench::self_path(), "--compare", lists.folder.string()};
            Phases phases = phases_of(ours, lists.folder / "ours.out");
            Phases by_awk = phases_of(awk_command(lists.folder), lists.folder / "awk.out");
            if (phases.listed != lists.expected_listed || by_awk.listed != lists.expected_listed)
                throw std::runtime_error("listed " + std::to_string(phases.listed) + " (ours) and " +
                                         std::to_string(by_awk.listed) + " (awk), expected " +
                                         std::to_string(lists.expected_listed));
            auto runs = bench::compare_processes(ours, awk_command(lists.folder), rounds);
            ours_ms[s] = runs.ours_seconds.median * 1e3;
            std::printf("%6d entries (%zu to download): ours %.1f ms, awk %.1f ms (medians of %d pairs)\n", sizes[s],
                        lists.expected_listed, ours_ms[s], runs.reference_seconds.median * 1e3, rounds);
            std::printf("  inside ours: engine %.1f ms, reading the files %.1f ms, taking the lists %.1f ms, "
                        "comparing %.1f ms; the rest is the process start\n",
                        phases.engine, phases.read, phases.parse, phases.compare);
            const double blocked = phases.parse + phases.compare;
            std::printf("  the frame thread is busy %.1f ms taking and comparing the lists (%.1f frames at 60 fps)\n",
                        blocked, blocked * 60 / 1000);
            const std::string measured = bench::format("%.2fx the speed of awk (pairs %.2f-%.2f)", runs.speed.median,
                                                       runs.speed.min, runs.speed.max);
            if (s == 0)
                bench::verdict("list comparison, 20,000 entries", measured, ">= 3.00x", runs.speed.median >= 3.0);
            else
                std::printf("  100,000 entries: %s\n", measured.c_str());
        }
        const double scale = ours_ms[1] / ours_ms[0];
        bench::verdict("list comparison, 100,000 against 20,000 entries", bench::format("%.2fx the time", scale),
                       "<= 5.00x", scale <= 5.0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-update-compare: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
