#pragma once
// Whole-process timing for the benchmarks whose reference is a program (openssl, awk, curl):
// both sides run as processes, in turns (ours, theirs, ours, ...), so a drift of the machine's
// speed hits both alike, and each pair gives one ratio. Wall time from the spawn to the reaped
// exit; CPU time and peak memory from the kernel's accounting of the finished child.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

struct ProcessRun {
    double wall_seconds = 0;
    double cpu_seconds = 0;
    long peak_kib = 0;     // the child's largest resident set
    int exit_status = -1;  // -1 when it ended by a signal
};

// Runs argv[0] (looked up in PATH when it has no "/") with stdin from /dev/null and stdout and
// stderr into the given files. Throws when it cannot be started.
inline ProcessRun run_process(const std::vector<std::string>& argv, const std::string& stdout_path = "/dev/null",
                              const std::string& stderr_path = "/dev/null") {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ProcessRun run;
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) throw std::runtime_error("cannot wait for " + argv[0]);
    run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.peak_kib = usage.ru_maxrss;
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Smallest, middle and largest of a set of figures.
struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread spread_of(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

// Ours against the reference, in turns after `warmups` unmeasured turns. `speed` is the
// reference's wall time over ours, pair by pair: above 1 ours is faster.
struct PairedRuns {
    Spread ours_seconds, reference_seconds, speed;
    long ours_peak_kib = 0, reference_peak_kib = 0;
};

inline PairedRuns compare_processes(const std::vector<std::string>& ours, const std::vector<std::string>& reference,
                                    int rounds, int warmups = 1) {
    std::vector<double> our_times, reference_times, speeds;
    PairedRuns out;
    for (int round = -warmups; round < rounds; ++round) {
        ProcessRun a = run_process(ours);
        ProcessRun b = run_process(reference);
        if (a.exit_status != 0)
            throw std::runtime_error(ours[0] + " failed (status " + std::to_string(a.exit_status) + ")");
        if (b.exit_status != 0)
            throw std::runtime_error(reference[0] + " failed (status " + std::to_string(b.exit_status) + ")");
        if (round < 0) continue;
        our_times.push_back(a.wall_seconds);
        reference_times.push_back(b.wall_seconds);
        speeds.push_back(b.wall_seconds / a.wall_seconds);
        out.ours_peak_kib = std::max(out.ours_peak_kib, a.peak_kib);
        out.reference_peak_kib = std::max(out.reference_peak_kib, b.peak_kib);
    }
    out.ours_seconds = spread_of(our_times);
    out.reference_seconds = spread_of(reference_times);
    out.speed = spread_of(speeds);
    return out;
}

// This program's own file, for benchmarks that run a mode of themselves as "our" process.
inline std::string self_path() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace bench
