// A large download killed with SIGKILL at 90 % and started again: how much of the file is
// fetched a second time. One 512 MiB file from nginx on 127.0.0.1 goes into a resumable file
// sink (FileDownload::resumable, as the update's store is to use it) in a child process; the
// child is killed once 90 % of the file is on disk, and a second attempt continues it. Goal:
// at most 12 % of the file fetched again, and the stored file matches its MD5.
//   bench-resume-download [--mib M] [--at PERCENT]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/UpdateBench.h"
#include "engine/fs/CommitQueue.h"
#include "engine/http/FileDownload.h"
#include "engine/http/HttpRequest.h"
#include "bench/support/Verdict.h"

namespace {

constexpr double kGoal = 0.12;

// One attempt on a fresh unpaced engine; true when the whole file was stored.
bool attempt(const std::string& target, const engine::FileDownload::Identity& identity, std::int64_t* kept) {
    engine::EngineOptions options;
    options.pacing = engine::Pacing::Unpaced;
    engine::Engine engine(std::move(options));
    auto sink = engine::FileDownload::resumable(target, identity);
    if (kept) *kept = sink->kept_bytes();
    auto request = engine::HttpRequest::get(identity.url);
    request->set_body_sink(sink);
    engine.http().send(request);
    engine.run([&] { return request->done(); });
    if (request->result() != engine::HttpResult::Success) {
        std::fprintf(stderr, "attempt failed: %s\n", request->error().c_str());
        return false;
    }
    const auto whole = sink->finish();
    if (whole.size != identity.size || whole.md5_hex != identity.md5) return false;
    engine::files::CommitQueue queue;
    sink->store_with(queue);
    queue.wait_idle();
    return !queue.failure();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 512;
    double at = 0.9;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mib = std::strtoul(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--at") == 0 && i + 1 < argc) at = std::strtod(argv[++i], nullptr) / 100.0;
        else {
            std::fprintf(stderr, "usage: bench-resume-download [--mib M] [--at PERCENT]\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    const bench::fs::path root = bench::fs::temp_directory_path() / ("torva-bench-resume-" + std::to_string(::getpid()));
    bench::fs::create_directories(root / "server");
    bench::fs::create_directories(root / "data");
    std::printf("publishing one file of %zu MiB...\n", mib);
    std::fflush(stdout);
    const auto published = bench::publish_files(root / "server", 1, mib << 20, 11);
    testing_support::Nginx nginx;
    if (!nginx.start(root / "server")) {
        std::fprintf(stderr, "bench-resume-download: %s\n", nginx.error().c_str());
        return 1;
    }
    const std::string path = published.paths.front();
    const std::string line = published.list.substr(published.list.find('\n') + 1);
    engine::FileDownload::Identity identity{nginx.url("/" + path), published.bytes,
                                            line.substr(line.find(',') + 1, 32)};
    bench::fs::create_directories((root / "data" / path).parent_path());
    const std::string target = (root / "data" / path).string();
    const std::string part = (root / "data" / path).parent_path().string() + "/." +
                             (root / "data" / path).filename().string() + ".part";

    int status = 0;
    // The first attempt in a child, killed once the share is on disk.
    const pid_t child = ::fork();
    if (child == 0) {
        attempt(target, identity, nullptr);
        std::_Exit(0);
    }
    const auto limit = static_cast<std::int64_t>(static_cast<double>(identity.size) * at);
    const auto deadline = bench::Clock::now() + std::chrono::minutes(5);
    while (bench::Clock::now() < deadline &&
           !(engine::files::is_file(part) && engine::files::file_size(part) >= limit))
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::int64_t on_disk = engine::files::is_file(part) ? engine::files::file_size(part) : 0;

    const auto before = nginx.requests().size();
    std::int64_t kept = 0;
    const auto start = bench::Clock::now();
    const bool stored = attempt(target, identity, &kept);
    const double seconds = bench::seconds_since(start);
    const auto requests = nginx.requests();
    long long again = -1;
    for (std::size_t i = before; i < requests.size(); ++i)
        if (requests[i].request.find(path) != std::string::npos) again = requests[i].bytes;
    const bool whole = stored && engine::files::md5_file_hex(target) == identity.md5;
    const double share = again < 0 ? 1.0 : static_cast<double>(again) / static_cast<double>(identity.size);
    std::printf("%zu MiB killed at %.0f %% (%.1f MiB on disk): the restart kept %.1f MiB, fetched %.1f MiB again "
                "in %.2f s; stored file %s\n",
                mib, at * 100, on_disk / 1048576.0, kept / 1048576.0, again / 1048576.0, seconds,
                whole ? "matches its MD5" : "WRONG");
    bench::verdict(bench::format("%zu MiB killed at %.0f %% and started again", mib, at * 100),
                   bench::format("%.1f %% of the file fetched again", share * 100),
                   bench::format("<= %.0f %%, the whole file's MD5 checked", kGoal * 100), share <= kGoal && whole);
    if (!whole) status = 1;
    nginx.stop();
    bench::fs::remove_all(root);
    return status;
}
