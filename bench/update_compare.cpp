// Reading and comparing the resource server's list against the packaged list and the local
// download record (the version check's steps 9 to 16, no network), against the same comparison
// done by one awk process over the same lists. Goals: >= 3x faster than awk at 20,000 entries,
// and 100,000 entries within 6x the 20,000-entry time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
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

// The manager is returned so that freeing it, which a running client never does, is not timed.
std::shared_ptr<VersionMgr> ours(const Lists& lists) {
    auto mgr = VersionMgr::Create();
    VersionMgrAccess::TakeServerList(*mgr, lists.server);
    VersionMgrAccess::TakePackagedList(*mgr, lists.packaged);
    VersionMgrAccess::TakeLocalRecord(*mgr, lists.record);
    if (VersionMgrAccess::CompareVersion(*mgr)) VersionMgrAccess::CompareMd5Local(*mgr);
    return mgr;
}

// The same decision in awk: packaged and record into tables, then every server entry whose
// MD5 (carriage return removed) differs from the packaged one, or that is not packaged.
const char* kAwk =
    "FILENAME == ARGV[1] { if ($1 != \"version\") pkg[$1] = $2; next }\n"
    "FILENAME == ARGV[2] { if ($1 != \"version\") rec[$1] = $2; next }\n"
    "$1 == \"version\" { next }\n"
    "{ m = $2; sub(/\\r$/, \"\", m); if (($1 in pkg) && pkg[$1] == m) next; n++ }\n"
    "END { print n }\n";

std::size_t with_awk(const Lists& lists) {
    std::string command = "awk -F, -f '" + (lists.folder / "compare.awk").string() + "' '" +
                          (lists.folder / "packaged.txt").string() + "' '" + (lists.folder / "version.txt").string() +
                          "' '" + (lists.folder / "Version.txt").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    unsigned long count = 0;
    if (std::fscanf(pipe, "%lu", &count) != 1) count = 0;
    ::pclose(pipe);
    return count;
}

// Every round's result is kept until all rounds are done: each round then works in fresh
// memory, as a starting client does, instead of in pages the previous round left behind.
template <class F>
double median_ms(int rounds, F&& run) {
    std::vector<double> times;
    std::vector<decltype(run())> kept;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        auto result = run();
        benchmark::DoNotOptimize(result);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        kept.push_back(std::move(result));
    }
    VersionMgr::ResetForTests();
    kept.clear();
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    engine::EngineOptions options;
    options.pacing = engine::Pacing::Unpaced;
    engine::Engine engine(std::move(options));
    Debug::EnableLog = false;
    fs::path root = fs::temp_directory_path() / ("torva-bench-compare-" + std::to_string(::getpid()));
    fs::create_directories(root / "data");
    DownloadConfig::downLoadPath = (root / "data").string();
    GameDefine::ResURL = "http://127.0.0.1:1/res/";

    double ours_ms[2] = {0, 0};
    int sizes[2] = {20000, 100000};
    for (int s = 0; s < 2; ++s) {
        Lists lists = make_lists(sizes[s], root / std::to_string(sizes[s]));
        std::ofstream(lists.folder / "compare.awk") << kAwk;
        std::size_t ours_listed = ours(lists)->list_need_update().size();
        std::size_t awk_listed = with_awk(lists);
        if (ours_listed != lists.expected_listed || awk_listed != lists.expected_listed) {
            std::fprintf(stderr, "bench-update-compare: listed %zu (ours) and %zu (awk), expected %zu\n", ours_listed,
                         awk_listed, lists.expected_listed);
            return 1;
        }
        ours_ms[s] = median_ms(15, [&] { return ours(lists); });
        double awk_ms = median_ms(15, [&] { return with_awk(lists); });
        std::printf("%6d entries (%zu to download): ours %.2f ms, awk %.2f ms, awk/ours %.2fx (goal >= 3x)\n",
                    sizes[s], lists.expected_listed, ours_ms[s], awk_ms, awk_ms / ours_ms[s]);
    }
    std::printf("100,000 / 20,000 entries: %.2fx the time (goal <= 6x)\n", ours_ms[1] / ours_ms[0]);
    VersionMgr::ResetForTests();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
