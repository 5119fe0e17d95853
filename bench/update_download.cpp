// The update download from nginx on 127.0.0.1, each file verified against its list MD5 and size
// and stored atomically, against one curl process fetching the same files over one kept-alive
// connection. Goals: 2,000 files of 4 KiB unpaced at >= 0.5 of curl's files/s over exactly one
// TCP connection (counted in nginx's access log), against curl with its files synced to disk as
// ours are (plain curl leaves them in the page cache); at 60 fps at most one frame per file; one
// 512 MiB file at >= 0.7 of curl's throughput to disk, while the peak memory (VmHWM) grows by
// at most 64 MiB, whatever the file's size.
//   bench-update-download [--files N] [--file-kib K] [--big-mib M] [--no-paced] [--no-big]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/support/Verdict.h"
#include "engine/core/Engine.h"
#include "engine/fs/Files.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/testing/SystemTestAccess.h"
#include "game/update/VersionMgr.h"
#include "support/Nginx.h"
#include "support/VersionMgrAccess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
    return -1;
}
long vm_hwm_kib() { return status_kib("VmHWM:"); }
long vm_rss_kib() { return status_kib("VmRSS:"); }
// Sets the peak (VmHWM) back to the present size, so a later peak is this run's own.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Published {
    std::string list;  // the resource server's list
    std::vector<std::string> paths;
    std::int64_t bytes = 0;
};

// count files of `size` random bytes below folder, listed as files/dNN/fNNNNN.bin.
Published publish_small(const fs::path& folder, int count, std::size_t size) {
    Published out;
    out.list = "version,1.0.3.2\n";
    std::mt19937_64 random(42);
    std::string content(size, '\0');
    for (int i = 0; i < count; ++i) {
        for (auto& c : content) c = static_cast<char>(random());
        char path[64];
        std::snprintf(path, sizeof path, "files/d%02d/f%05d.bin", i % 40, i);
        fs::create_directories((folder / path).parent_path());
        std::ofstream(folder / path, std::ios::binary) << content;
        std::string md5 = engine::files::to_hex_lower(engine::files::md5_bytes(content.data(), content.size()));
        out.list += std::string(path) + "," + md5 + "," + std::to_string(size) + "\n";
        out.paths.push_back(path);
        out.bytes += static_cast<std::int64_t>(size);
    }
    return out;
}

Published publish_big(const fs::path& folder, std::size_t mib) {
    Published out;
    const std::string path = "big/blob.bin";
    fs::create_directories((folder / path).parent_path());
    {
        std::ofstream file(folder / path, std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
        for (std::size_t i = 0; i < mib; ++i) {
            for (auto& word : chunk) word = random();
            file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
        }
    }
    std::string md5 = engine::files::md5_file_hex((folder / path).string());
    out.bytes = static_cast<std::int64_t>(mib) << 20;
    out.list = "version,1.0.3.2\n" + path + "," + md5 + "," + std::to_string(out.bytes) + "\n";
    out.paths.push_back(path);
    return out;
}

// The list of the first `count` files of a publication.
Published first_files(const Published& all, int count) {
    Published out;
    std::size_t at = all.list.find('\n') + 1;  // after the version line
    out.list = all.list.substr(0, at);
    for (int i = 0; i < count && i < static_cast<int>(all.paths.size()); ++i) {
        std::size_t end = all.list.find('\n', at) + 1;
        out.list += all.list.substr(at, end - at);
        out.paths.push_back(all.paths[static_cast<std::size_t>(i)]);
        at = end;
    }
    return out;
}

int connections_since(const testing_support::Nginx& nginx, std::size_t first) {
    auto requests = nginx.requests();
    std::set<long> seen;
    for (std::size_t i = first; i < requests.size(); ++i) seen.insert(requests[i].connection);
    return static_cast<int>(seen.size());
}

struct Run {
    double seconds = 0;
    std::uint64_t frames = 0;
    int connections = 0;
    bool ok = false;
};

// Our update: the list read and compared (nothing packaged, nothing stored), then every file
// downloaded, verified and stored by VersionMgr, on an engine paced at 60 fps or unpaced.
Run ours(const testing_support::Nginx& nginx, const Published& published, const fs::path& data, bool paced) {
    fs::remove_all(data);
    fs::create_directories(data);
    ::sync();  // every run starts with the disk idle, not still writing the run before
    engine::EngineOptions options;
    options.pacing = paced ? engine::Pacing::Paced : engine::Pacing::Unpaced;
    engine::Engine engine(std::move(options));
    engine.app().set_target_frame_rate(60);
    DownloadConfig::downLoadPath = data.string();
    GameDefine::ResURL = nginx.url("/");
    auto mgr = VersionMgr::Create();
    VersionMgrAccess::TakeServerList(*mgr, published.list);
    VersionMgrAccess::TakePackagedList(*mgr, "version,1.0.0.0\n");
    VersionMgrAccess::CompareMd5Local(*mgr);

    Run run;
    std::uint64_t frames = 0;
    engine.add_frame_hook([&frames] { ++frames; });
    std::size_t first = nginx.requests().size();
    bool done = false;
    auto start = Clock::now();
    mgr->DownLoadFiles([](float) {}, [&done] { done = true; });
    auto deadline = start + std::chrono::minutes(10);
    engine.run([&] { return done || Clock::now() > deadline; });
    run.seconds = seconds_since(start);
    run.frames = frames;
    run.connections = connections_since(nginx, first);
    run.ok = done && mgr->dicDownLoadLocalPath.size() == published.paths.size();
    SystemTestAccess::Reset<VersionMgr>();
    return run;
}

void fsync_path(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// One curl process, files one after another over its one connection, each written to the page
// cache; `durable` then also syncs every file and folder it wrote, as our atomic store does.
Run with_curl(const testing_support::Nginx& nginx, const Published& published, const fs::path& data,
              bool durable = false) {
    fs::remove_all(data);
    fs::create_directories(data);
    ::sync();
    fs::path config = data / "curl.cfg";
    {
        std::ofstream out(config);
        for (const auto& path : published.paths)
            out << "url = \"" << nginx.url("/" + path) << "\"\noutput = \"" << (data / path).string() << "\"\n";
    }
    std::size_t first = nginx.requests().size();
    Run run;
    auto start = Clock::now();
    std::string command = "curl -s --fail --create-dirs -K '" + config.string() + "'";
    run.ok = std::system(command.c_str()) == 0;
    if (durable) {
        std::set<fs::path> folders;
        for (const auto& path : published.paths) {
            fsync_path(data / path);
            folders.insert((data / path).parent_path());
        }
        for (const auto& folder : folders) fsync_path(folder);
    }
    run.seconds = seconds_since(start);
    run.connections = connections_since(nginx, first);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 2000;
    std::size_t file_kib = 4;
    std::size_t big_mib = 512;
    bool paced = true;
    bool big = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&] { return i + 1 < argc ? std::strtol(argv[++i], nullptr, 10) : 0L; };
        if (arg == "--files") files = static_cast<int>(next());
        else if (arg == "--file-kib") file_kib = static_cast<std::size_t>(next());
        else if (arg == "--big-mib") big_mib = static_cast<std::size_t>(next());
        else if (arg == "--no-paced") paced = false;
        else if (arg == "--no-big") big = false;
        else {
            std::fprintf(
                stderr,
                "usage: bench-update-download [--files N] [--file-kib K] [--big-mib M] [--no-paced] [--no-big]\n");
            return arg == "--help" ? 0 : 2;
        }
    }
    Debug::EnableLog = false;
    fs::path root = fs::temp_directory_path() / ("torva-bench-download-" + std::to_string(::getpid()));
    fs::create_directories(root / "server");
    testing_support::Nginx nginx;
    int status = 0;
    auto finish = [&] {
        nginx.stop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
        return status;
    };

    std::printf("publishing %d files of %zu KiB...\n", files, file_kib);
    Published small = publish_small(root / "server", files, file_kib * 1024);
    if (!nginx.start(root / "server")) {
        std::fprintf(stderr, "bench-update-download: %s\n", nginx.error().c_str());
        status = 1;
        return finish();
    }
    Run curl_small = with_curl(nginx, small, root / "curl");
    Run curl_small_durable = with_curl(nginx, small, root / "curl", true);
    Run ours_small = ours(nginx, small, root / "data", false);
    double curl_rate = files / curl_small.seconds;
    double curl_durable_rate = files / curl_small_durable.seconds;
    double ours_rate = files / ours_small.seconds;
    std::printf(
        "%d x %zu KiB unpaced: ours %.0f files/s (%.3f s, %d connection%s, %s), curl %.0f files/s (%.3f s, %d "
        "connection%s)\n",
        files, file_kib, ours_rate, ours_small.seconds, ours_small.connections, ours_small.connections == 1 ? "" : "s",
        ours_small.ok ? "all stored" : "FAILED", curl_rate, curl_small.seconds, curl_small.connections,
        curl_small.connections == 1 ? "" : "s");
    std::printf("  curl with its files synced to disk as ours are: %.0f files/s\n", curl_durable_rate);
    // The reference does the same work: every file written and synced to disk, as our atomic
    // store does (plain curl leaves them in the page cache; its ratio is printed beside).
    bench::verdict(bench::format("%d files of %zu KiB, unpaced", files, file_kib),
                   bench::format("%.2fx the files/s of curl to disk with the same syncs (%.2fx plain curl), "
                                 "%d connection%s%s",
                                 ours_rate / curl_durable_rate, ours_rate / curl_rate, ours_small.connections,
                                 ours_small.connections == 1 ? "" : "s", ours_small.ok ? "" : ", NOT ALL STORED"),
                   ">= 0.50x over exactly 1 connection",
                   ours_small.ok && ours_rate / curl_durable_rate >= 0.5 && ours_small.connections == 1);
    if (!ours_small.ok || !curl_small.ok) status = 1;

    if (paced) {
        // Frames per file, without the few frames the start and the end of an update take:
        // the frames of a run of a twentieth of the files are taken from the whole run's.
        Run ours_paced = ours(nginx, small, root / "data", true);
        const int few = std::max(1, files / 20);
        Run ours_few = ours(nginx, first_files(small, few), root / "data", true);
        std::printf("%d x %zu KiB at 60 fps: %.3f s, %llu frames, %d connection%s, %s; %d files: %llu frames\n", files,
                    file_kib, ours_paced.seconds, static_cast<unsigned long long>(ours_paced.frames),
                    ours_paced.connections, ours_paced.connections == 1 ? "" : "s",
                    ours_paced.ok ? "all stored" : "FAILED", few, static_cast<unsigned long long>(ours_few.frames));
        const double per_file = files > few ? (double(ours_paced.frames) - double(ours_few.frames)) / (files - few)
                                            : double(ours_paced.frames) / files;
        bench::verdict(bench::format("%d files of %zu KiB at 60 fps", files, file_kib),
                       bench::format("%.3f frames per file (%.3f with the start and the end)", per_file,
                                     double(ours_paced.frames) / files),
                       "<= 1 frame per file", ours_paced.ok && ours_few.ok && per_file <= 1.0);
        if (!ours_paced.ok || !ours_few.ok) status = 1;
    }

    if (big) {
        std::printf("publishing one file of %zu MiB...\n", big_mib);
        fs::remove_all(root / "server");
        fs::remove_all(root / "data");
        fs::remove_all(root / "curl");
        Published one = publish_big(root / "server", big_mib);
        Run curl_big = with_curl(nginx, one, root / "curl");
        Run curl_big_durable = with_curl(nginx, one, root / "curl", true);
        fs::remove_all(root / "curl");
        reset_peak();
        long before_kib = vm_rss_kib();
        Run ours_big = ours(nginx, one, root / "data", false);
        long peak_kib = vm_hwm_kib();
        double mib = static_cast<double>(big_mib);
        std::printf("one %zu MiB file: ours %.0f MiB/s (%.3f s, %s), curl %.0f MiB/s (%.3f s)\n", big_mib,
                    mib / ours_big.seconds, ours_big.seconds, ours_big.ok ? "stored" : "FAILED", mib / curl_big.seconds,
                    curl_big.seconds);
        std::printf("  memory: %.0f MiB before, a peak of %.0f MiB during the download\n", before_kib / 1024.0,
                    peak_kib / 1024.0);
        bench::verdict(bench::format("one %zu MiB file", big_mib),
                       bench::format("%.2fx plain curl's throughput to disk (%.2fx with its file synced)",
                                     curl_big.seconds / ours_big.seconds, curl_big_durable.seconds / ours_big.seconds),
                       ">= 0.70x", ours_big.ok && curl_big.seconds / ours_big.seconds >= 0.7);
        const double grown_mib = (peak_kib - before_kib) / 1024.0;
        bench::verdict(bench::format("peak memory of the %zu MiB download", big_mib),
                       bench::format("grew by %.0f MiB", grown_mib), "<= 64 MiB whatever the file's size",
                       grown_mib <= 64);

        if (!ours_big.ok || !curl_big.ok) status = 1;
    }
    return finish();
}
