// A large download killed with SIGKILL at 90 % and started again: how much of the file is
// fetched a second time. The real runner updates to a list holding one 512 MiB file from nginx
// on 127.0.0.1 (the development server as game server); the runner is killed once 90 % of the
// file is on disk, and a second run completes the update. The bytes of each run come from
// nginx's access log. Goal: at most 12 % of the file fetched again, and the stored file matches
// its MD5.
//   bench-resume-download [--mib M] [--at PERCENT]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/UpdateBench.h"
#include "bench/support/Verdict.h"
#include "tests/support/TextFiles.h"

// Starts nginx over a freshly published folder and a dev-server that points at it, then runs the
// same game-runner command twice against one data folder. The first run is watched through the
// size of its part file and killed; the second runs to its end under a time limit. What the
// restart fetched is read from nginx's request log, split at the number of entries present between
// the two runs. That split only holds if the killed request is already logged when the second run
// starts, so the order of the steps in main matters.
extern char** environ;

namespace {

// The goal fits the default kill point: after 90 % the missing 10 % has to be fetched anyway,
// which leaves 2 % of the file (about 10 MiB of 512) for overlap. A smaller --at raises the
// unavoidable share while the goal stays at 12 %.
constexpr double kGoal = 0.12;
const bench::fs::path kBuild = TORVA_BINARY_DIR;
// Built from kBuild during static initialisation, which follows declaration order within a file,
// so it must stay below it.
const bench::fs::path kExamples = kBuild / "examples";

using testing_support::read_text;
using testing_support::replace_all;

// Starts argv[0] by its path, with no PATH search, and returns without waiting; the caller must
// reap the pid. Without stdout_pipe both output streams go to `output`; with it, stdout goes to a
// pipe whose read end the caller must close, and `output` receives stderr alone.
pid_t spawn(const std::vector<std::string>& argv, const bench::fs::path& output, int* stdout_pipe = nullptr) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    int fds[2] = {-1, -1};
    if (stdout_pipe) {
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // Opened without O_TRUNC because stdout may just have created and truncated the same file.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (stdout_pipe) {
        // While the parent kept this write end open, a reader would never see end of file, even
        // after the child had exited.
        close(fds[1]);
        *stdout_pipe = fds[0];
    }
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// The exit status, or -1 (killed, or still running after `seconds` and then killed).
int wait_bounded(pid_t pid, double seconds) {
    // Polls every 200 microseconds, so the polling interval adds little to the restart time
    // measured through this function. On timeout the child is killed and then reaped with a
    // blocking wait, so no zombie is left.
    const auto deadline = bench::Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (bench::Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// A file that does not exist yet counts as 0 bytes, so the wait for the part file can begin before
// the runner has created it.
std::int64_t size_of(const bench::fs::path& file) {
    std::error_code error;
    const auto size = bench::fs::file_size(file, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 512;
    // Held as a fraction, while --at takes a percentage: `--at 90` becomes 0.9.
    double at = 0.9;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mib = std::strtoul(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--at") == 0 && i + 1 < argc) at = std::strtod(argv[++i], nullptr) / 100.0;
        else {
            std::fprintf(stderr, "usage: bench-resume-download [--mib M] [--at PERCENT]\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    if (!bench::fs::exists(kExamples / "deploy" / "settings.template.json")) {
        std::fprintf(stderr, "bench-resume-download: the sample game is not published in %s\n", kExamples.c_str());
        return 1;
    }
    // The process id in the name keeps runs made at the same time in separate folders.
    const bench::fs::path root =
        bench::fs::temp_directory_path() / ("torva-bench-resume-" + std::to_string(::getpid()));
    bench::fs::create_directories(root / "server");
    std::printf("publishing one file of %zu MiB...\n", mib);
    std::fflush(stdout);
    const auto published = bench::publish_files(root / "server", 1, mib << 20, 11);
    std::ofstream(root / "server" / "Version.txt", std::ios::binary) << published.list;
    testing_support::Nginx nginx;
    if (!nginx.start(root / "server")) {
        std::fprintf(stderr, "bench-resume-download: %s\n", nginx.error().c_str());
        return 1;
    }

    // The sample deployment, its lists unsigned (this list is the benchmark's own).
    auto settings = nlohmann::json::parse(replace_all(read_text(kExamples / "deploy" / "settings.template.json"),
                                                      "__GAME_SERVER__", "http://127.0.0.1:1"));
    settings.erase("list_signing_public_keys");
    // Written before the dev-server starts, as it reads this file; the runner's own settings
    // follow once the server's address is known.
    std::ofstream(root / "server-settings.json") << settings.dump();
    int out = -1;
    const pid_t game_server = spawn({(kBuild / "bin" / "dev-server").string(), "--settings",
                                     (root / "server-settings.json").string(), "--resource-url", nginx.url("/")},
                                    root / "dev-server.log", &out);
    // The first line dev-server prints is taken as its base URL. The blocking read also holds the
    // benchmark back until the server has got that far.
    std::string base;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') base += c;
    close(out);
    settings["server_release_url"] = base;
    settings["server_test_url"] = base + "/qvx";
    std::ofstream(root / "settings.json") << settings.dump();

    const std::string path = published.paths.front();
    // The list's first line is its version, so the single file's entry starts after the first line
    // break; its MD5 is the 32 characters after the first comma.
    const std::string line = published.list.substr(published.list.find('\n') + 1);
    const std::string md5 = line.substr(line.find(',') + 1, 32);
    const bench::fs::path target = root / "data" / path;
    // Must match the name the runner downloads under: for `a/b.bytes` this is
    // `data/a/.b.bytes.part`.
    const bench::fs::path part = target.parent_path() / ("." + target.filename().string() + ".part");
    // Both runs use this same command, and above all the same --data-dir, so the second finds what
    // the first left behind.
    const std::vector<std::string> runner = {(kBuild / "bin" / "game-runner").string(),
                                             "--headless",
                                             "--unpaced",
                                             "--settings",
                                             (root / "settings.json").string(),
                                             "--data-dir",
                                             (root / "data").string(),
                                             "--host-profile",
                                             (kExamples / "deploy" / "host-profiles" / "agree-and-enter.json").string(),
                                             "--exit-after-entry",
                                             "0",
                                             "--timeout",
                                             "300"};

    // The first run, killed once the share is on disk.
    const auto limit = static_cast<std::int64_t>(static_cast<double>(published.bytes) * at);
    const pid_t first = spawn(runner, root / "runner-1.log");
    const auto deadline = bench::Clock::now() + std::chrono::minutes(5);
    // With the defaults the limit is 483,183,820 of 536,870,912 bytes. The deadline ends the wait
    // if the part file never gets there.
    while (bench::Clock::now() < deadline && size_of(part) < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    // Read after the runner is reaped, when it can write no more; the figure may lie above the
    // limit, since writing went on until the kill.
    const std::int64_t kept = size_of(part);
    // nginx logs the killed request once it sees its connection close.
    std::size_t before = 0;
    // Waits at most about 5 seconds (500 times 10 ms) for an entry naming the file.
    for (int i = 0; i < 500 && before == 0; ++i) {
        for (const auto& request : nginx.requests()) before += request.request.find(path) != std::string::npos;
        if (before == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Entries from this index on belong to the restart. Taken too early, it would let the killed
    // request, some 90 % of the file, count as fetched again.
    const std::size_t mark = nginx.requests().size();

    const auto start = bench::Clock::now();
    const int status = wait_bounded(spawn(runner, root / "runner-2.log"), 300);
    const double seconds = bench::seconds_since(start);
    long long again = 0;
    std::string ranges;
    const auto requests = nginx.requests();
    for (std::size_t i = mark; i < requests.size(); ++i)
        if (requests[i].request.find(path) != std::string::npos) {
            again += requests[i].bytes;
            // Gives each request's status, and its range if it had one, so a restart from the
            // beginning can be told from a resumed one in the printed line.
            ranges += (ranges.empty() ? "" : ", ") + std::to_string(requests[i].status) +
                      (requests[i].range.empty() ? "" : " for " + requests[i].range);
        }
    // The checks run in this order so that a file is hashed only after a successful run and only
    // if it exists.
    const bool whole = status == 0 && bench::fs::exists(target) && engine::files::md5_file_hex(target.string()) == md5;
    const double share = static_cast<double>(again) / static_cast<double>(published.bytes);
    std::printf(
        "%zu MiB killed at %.0f %% (%.1f MiB kept): the restart fetched %.1f MiB again (%s) and completed the "
        "update in %.2f s; stored file %s\n",
        mib, at * 100, static_cast<double>(kept) / 1048576.0, static_cast<double>(again) / 1048576.0, ranges.c_str(),
        seconds, whole ? "matches its MD5" : "WRONG");
    // The log is printed here because its folder is deleted at the end.
    if (status != 0)
        std::fprintf(stderr, "the restart ended with status %d:\n%s\n", status,
                     read_text(root / "runner-2.log").c_str());
    bench::verdict(bench::format("%zu MiB killed at %.0f %% and started again (the real runner)", mib, at * 100),
                   bench::format("%.1f %% of the file fetched again", share * 100),
                   bench::format("<= %.0f %%, the whole file's MD5 checked", kGoal * 100), share <= kGoal && whole);
    ::kill(game_server, SIGTERM);
    // Gives the server 10 seconds to stop after SIGTERM, then kills it. Both servers are stopped
    // before the folder holding their files is removed.
    wait_bounded(game_server, 10);
    nginx.stop();
    bench::fs::remove_all(root);
    // Depends on the completed, matching file alone: a restart that fetched too much prints SHORT
    // but still exits with 0.
    return whole ? 0 : 1;
}
