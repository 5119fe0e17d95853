// Reading and comparing the resource server's list against the packaged list and the local
// download record (the version check's list steps, no network), as whole processes: this
// program's --compare mode reads the three list files and compares them with the client's own
// readers and comparison, in a fresh process, against one awk process doing the same
// comparison over the same files. The program links only the list library (no engine), as a
// process that compares lists needs nothing more.
// Goals: ours >= 3x faster than awk at 20,000 entries, and 100,000 entries within 5x the
// 20,000-entry time (the two sizes run in turns for that one). The --compare runs also say where their time goes (read, take, compare).
//   bench-update-compare [--help] [--rounds N]
//   bench-update-compare --compare FOLDER     (one comparison; prints its count and phases)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/Processes.h"
#include "bench/support/Verdict.h"
#include "game/update/ListComparison.h"
#include "game/update/VersionText.h"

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
    return {"awk",
            "-F,",
            "-f",
            (folder / "compare.awk").string(),
            (folder / "packaged.txt").string(),
            (folder / "version.txt").string(),
            (folder / "Version.txt").string()};
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A list file mapped read-only, its pages mapped at once: the readers read it in place.
ListText map_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) throw std::runtime_error("cannot read " + path.string());
    const auto size = static_cast<std::size_t>(info.st_size);
    void* at = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) throw std::runtime_error("cannot map " + path.string());
    std::shared_ptr<const void> mapping(at, [size](const void* p) {
        if (p) ::munmap(const_cast<void*>(p), size);
    });
    return ListText(std::string_view(static_cast<const char*>(at), size), std::move(mapping));
}

// The data folder as the client's check asks it: one stat for each entry whose packaged copy is
// not current. The benchmark's folder holds no downloaded copies, so nothing is hashed.
class FolderWithoutCopies final : public list_comparison::LocalFiles {
public:
    bool exists(const std::string& path) const override {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }
    bool folder_exists(const std::string& path) const override {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    std::string md5_hex(const std::string& path) const override {
        throw std::runtime_error("the benchmark made no downloaded copy, yet " + path + " is there");
    }
};

// One comparison in this process, as a fresh client makes it: the three lists read from their
// files, taken, their versions compared, then their entries. Prints the number of files to
// download and the phases in ms.
int compare_mode(const fs::path& folder) {
    const auto started = Clock::now();
    ListText server = map_file(folder / "Version.txt");
    ListText packaged = map_file(folder / "packaged.txt");
    ListText record = map_file(folder / "version.txt");
    const auto read = Clock::now();
    auto server_list = list_comparison::read_server_list(std::move(server), "http://127.0.0.1:1/res/");
    auto package = list_comparison::read_packaged_list(std::move(packaged), {});
    auto local = list_comparison::read_local_record(std::move(record), {});
    if (server_list.error || package.error || local.error || !server_list.list.version || !package.version) return 1;
    const auto taken = Clock::now();
    const std::string& version = *server_list.list.version;
    const bool newer = compare_version_texts(version, *package.version) > 0 &&
                       (!local.version || local.version->empty() || compare_version_texts(version, *local.version) > 0);
    std::size_t listed = 0;
    if (newer) {
        const FolderWithoutCopies files;
        auto outcome = list_comparison::compare(server_list.list, package.map, local.map, folder.string() + "/", files);
        if (outcome.error) return 1;
        listed = outcome.need_update.size();
    }
    const auto compared = Clock::now();
    std::printf("%zu %.3f %.3f %.3f\n", listed, ms_between(started, read), ms_between(read, taken),
                ms_between(taken, compared));
    std::fflush(stdout);
    std::_Exit(0);  // a client never frees its lists; neither does this run
}

// What a --compare run printed: the count and its phases.
struct Phases {
    std::size_t listed = 0;
    double read = 0, take = 0, compare = 0;
};

Phases phases_of(const std::vector<std::string>& command, const fs::path& out) {
    if (bench::run_process(command, out.string()).exit_status != 0) throw std::runtime_error(command[0] + " failed");
    Phases p;
    std::FILE* file = std::fopen(out.c_str(), "r");
    if (!file || std::fscanf(file, "%zu %lf %lf %lf", &p.listed, &p.read, &p.take, &p.compare) < 1) p.listed = 0;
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
        std::printf(
            "usage: bench-update-compare [--rounds N] | --compare FOLDER\n\nCompares lists of 20,000 and "
            "100,000 entries in fresh processes of this program and\nwith awk, in turns (N pairs, default "
            "11), and prints the speed ratios (goals: >= 3x\nawk at 20,000; 100,000 within 5x the 20,000 time).\n");
        return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    fs::path root = fs::temp_directory_path() / ("torva-bench-compare-" + std::to_string(::getpid()));
    int status = 0;
    try {
        const int sizes[2] = {20000, 100000};
        std::vector<std::string> ours_at[2];
        for (int s = 0; s < 2; ++s) {
            Lists lists = make_lists(sizes[s], root / std::to_string(sizes[s]));
            std::ofstream(lists.folder / "compare.awk") << kAwk;
            const std::vector<std::string> ours = {bench::self_path(), "--compare", lists.folder.string()};
            ours_at[s] = ours;
            Phases phases = phases_of(ours, lists.folder / "ours.out");
            Phases by_awk = phases_of(awk_command(lists.folder), lists.folder / "awk.out");
            if (phases.listed != lists.expected_listed || by_awk.listed != lists.expected_listed)
                throw std::runtime_error("listed " + std::to_string(phases.listed) + " (ours) and " +
                                         std::to_string(by_awk.listed) + " (awk), expected " +
                                         std::to_string(lists.expected_listed));
            auto runs = bench::compare_processes(ours, awk_command(lists.folder), rounds);
            std::printf("%6d entries (%zu to download): ours %.1f ms, awk %.1f ms (medians of %d pairs)\n", sizes[s],
                        lists.expected_listed, runs.ours_seconds.median * 1e3, runs.reference_seconds.median * 1e3,
                        rounds);
            std::printf(
                "  inside ours: reading the files %.1f ms, taking the lists %.1f ms, comparing %.1f ms; "
                "the rest is the process start and exit\n",
                phases.read, phases.take, phases.compare);
            const std::string measured = bench::format("%.2fx the speed of awk (pairs %.2f-%.2f)", runs.speed.median,
                                                       runs.speed.min, runs.speed.max);
            if (s == 0)
                bench::verdict("list comparison, 20,000 entries", measured, ">= 3.00x", runs.speed.median >= 3.0);
            else std::printf("  100,000 entries: %s\n", measured.c_str());
        }
        // Ours at both sizes in turns, so that a change of the machine's load between the two
        // sizes' runs above does not count as growth: each pair gives one ratio.
        auto sizes_in_turns = bench::compare_processes(ours_at[1], ours_at[0], rounds);
        const double scale = 1 / sizes_in_turns.speed.median;
        bench::verdict(
            "list comparison, 100,000 against 20,000 entries",
            bench::format("%.2fx the time (pairs %.2f-%.2f; %.1f ms against %.1f ms)", scale,
                          1 / sizes_in_turns.speed.max, 1 / sizes_in_turns.speed.min,
                          sizes_in_turns.ours_seconds.median * 1e3, sizes_in_turns.reference_seconds.median * 1e3),
            "<= 5.00x", scale <= 5.0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-update-compare: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
