// Round trips: the update of 2,000 files of 4 KiB when every answer takes 20 ms longer (the
// development server's delay switch, before each answer), at 60 fps as a player runs it. The
// development server cannot speak HTTP/2, so nginx stands in front of it as the resource server
// (proxying each request to it over kept-alive HTTP/1.1 connections): once speaking HTTP/1.1 to
// the sequential default (one file after another), once speaking HTTP/2 (prior knowledge on
// plain HTTP) to 16 transfers at once. Each file is verified and stored by the real update.
// Goals: parallel 16 over HTTP/2 at least 10x faster than the sequential default, over exactly
// one TCP connection (nginx's access log), with no frame over 25 ms and the 99th percentile at
// most 17.5 ms while it runs.
//   bench-parallel-download [--files N] [--delay-ms MS] [--parallel N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/UpdateBench.h"
#include "bench/support/Verdict.h"
#include "engine/http/HttpClient.h"
#include "game/launch/Debug.h"
#include "game/launch/DeploymentSettings.h"

extern char** environ;

namespace {

constexpr double kSpeedGoal = 10.0;
constexpr double kWorstGoalMs = 25.0;
constexpr double kP99GoalMs = 17.5;
const bench::fs::path kBuild = TORVA_BINARY_DIR;

// The development server on a free port, serving `folder` under /res/ with `fault`; its base
// address in `base`.
pid_t start_dev_server(const bench::fs::path& folder, const std::string& fault, const bench::fs::path& log,
                       std::string& base) {
    const std::vector<std::string> argv = {
        (kBuild / "bin" / "dev-server").string(), "--no-sign-check", "--static", folder.string(), "--fault", fault};
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (error != 0) throw std::runtime_error("cannot start the development server");
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') base += c;
    close(fds[0]);
    if (base.rfind("http://127.0.0.1:", 0) != 0) throw std::runtime_error("the development server did not start");
    return pid;
}

struct Frames {
    double p99 = 0, worst = 0;
};

Frames frames_of(const std::vector<bench::Clock::time_point>& ends) {
    std::vector<double> ms;
    for (std::size_t i = 1; i < ends.size(); ++i)
        ms.push_back(std::chrono::duration<double, std::milli>(ends[i] - ends[i - 1]).count());
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return {};
    return {ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
    int files = 2000;
    int delay_ms = 20;
    int parallel = 16;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) files = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) delay_ms = std::max(0, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--parallel") == 0 && i + 1 < argc) parallel = std::max(2, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: bench-parallel-download [--files N] [--delay-ms MS] [--parallel N]\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    Debug::EnableLog = false;
    const bench::fs::path root =
        bench::fs::temp_directory_path() / ("torva-bench-parallel-" + std::to_string(::getpid()));
    bench::fs::create_directories(root / "server");
    const auto published = bench::publish_files(root / "server", files, 4096);
    std::string upstream;
    const pid_t dev_server = start_dev_server(root / "server", "/res/files/*=delay:" + std::to_string(delay_ms),
                                              root / "dev-server.log", upstream);
    const std::string upstream_address = upstream.substr(std::strlen("http://"));

    // The machine's own pacing, for reference: the same loop at 60 fps with nothing to do.
    Frames idle;
    {
        engine::Engine engine;
        engine.app().set_target_frame_rate(60);
        std::vector<bench::Clock::time_point> ends;
        engine.add_frame_hook([&ends] { ends.push_back(bench::Clock::now()); });
        engine.run([&ends] { return ends.size() >= 300; });
        idle = frames_of(ends);
        std::printf("idle at 60 fps (reference): p99 %.1f ms, worst %.1f ms\n", idle.p99, idle.worst);
    }

    struct Mode {
        const char* name;
        bool http2;
        int parallel;
    };
    int status = 0;
    double sequential_seconds = 0;
    for (const Mode& mode :
         {Mode{"sequential default over HTTP/1.1", false, 1}, Mode{"parallel over HTTP/2", true, parallel}}) {
        testing_support::NginxOptions options;
        options.http2 = mode.http2;
        options.proxy_to = upstream_address;
        testing_support::Nginx nginx;
        if (!nginx.start(root / "www", options)) {
            std::fprintf(stderr, "bench-parallel-download: %s\n", nginx.error().c_str());
            status = 1;
            break;
        }
        DeploymentSettings settings;
        settings.parallel_downloads = mode.parallel;
        settings.http2_prior_knowledge = mode.http2;
        GameDefine::configure(settings);
        const std::string resource_url = nginx.url("/res/");
        const auto run = bench::run_update(resource_url, published, root / "data", true, [&](engine::Engine& engine) {
            if (mode.http2) engine.http().use_http2_prior_knowledge(nginx.base_url());
        });
        nginx.stop();  // every request logged
        const auto requests = nginx.requests();
        const int connections = nginx.connections();
        const Frames frames = frames_of(run.frame_ends);
        std::printf(
            "%d x 4 KiB, %d ms before each answer, %s (%d at once) at 60 fps: %s in %.2f s, %zu requests over "
            "%d connection(s), %s; frames p99 %.1f ms, worst %.1f ms\n",
            files, delay_ms, mode.name, mode.parallel, run.ok ? "all stored" : "FAILED", run.seconds, requests.size(),
            connections,
            requests.empty() ? "-" : requests.front().request.substr(requests.front().request.rfind(' ') + 1).c_str(),
            frames.p99, frames.worst);
        std::fflush(stdout);
        if (!run.ok) {
            status = 1;
            break;
        }
        if (mode.parallel == 1) {
            sequential_seconds = run.seconds;
            continue;
        }
        const double speed = sequential_seconds / run.seconds;
        bench::verdict(bench::format("%d x 4 KiB at %d ms a round trip, parallel %d over HTTP/2 against the sequential "
                                     "default",
                                     files, delay_ms, mode.parallel),
                       bench::format("%.1fx faster (%.2f s against %.2f s)", speed, run.seconds, sequential_seconds),
                       bench::format(">= %.0fx", kSpeedGoal), speed >= kSpeedGoal);
        bench::verdict("TCP connections of the parallel update over HTTP/2", bench::format("%d", connections),
                       "exactly 1", connections == 1);
        bench::verdict("frames at 60 fps during the parallel update",
                       bench::format("p99 %.1f ms, worst %.1f ms (idle loop: p99 %.1f, worst %.1f)", frames.p99,
                                     frames.worst, idle.p99, idle.worst),
                       bench::format("p99 <= %.1f ms, none over %.0f ms", kP99GoalMs, kWorstGoalMs),
                       frames.p99 <= kP99GoalMs && frames.worst <= kWorstGoalMs);
    }
    ::kill(dev_server, SIGTERM);
    ::waitpid(dev_server, nullptr, 0);
    bench::fs::remove_all(root);
    return status;
}
