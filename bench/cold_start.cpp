// Cold start of the real runner without an update, against local servers (the development
// server as game server and resource server, on 127.0.0.1): the time from starting the process
// to the creation of the entry object, taken from the events file, less the 0.5 s agreement
// delay and the 0.2 s entry delay that start-up waits on purpose. Paced at 60 fps as a player
// runs it, and unpaced. Goals (median of the runs): at most 50 ms paced, 20 ms unpaced.
// The host answers the privacy question two frames after its splash, as in the earlier runs;
// the figure with a host that answers as its splash closes (a player who agreed before) is
// printed beside it.
//   bench-cold-start [--runs N] [--host-profile NAME] [--keep-events FOLDER]
//     NAME: one of the sample's host profiles (default agree-and-enter; agree-already answers
//     as the splash closes); FOLDER: the events file of every run, for study
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/Verdict.h"
#include "tests/support/TextFiles.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kPrescribedDelays = 0.5 + 0.2;
constexpr double kPacedGoalSeconds = 0.050;
constexpr double kUnpacedGoalSeconds = 0.020;

const fs::path kBuild = TORVA_BINARY_DIR;
const fs::path kExamples = kBuild / "examples";

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using testing_support::read_text;
using testing_support::replace_all;

// The deployment's files hold its secrets: readable by their owner only.
void write_private(const fs::path& file, const std::string& text) {
    testing_support::write_text(file, text);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// A child process with its output in a file (or a pipe for the first line).
pid_t spawn(const std::vector<std::string>& argv, const fs::path& output, int* stdout_pipe = nullptr) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (stdout_pipe) {
        if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (stdout_pipe) {
        close(pipe_fds[1]);
        *stdout_pipe = pipe_fds[0];
    }
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Waits at most `seconds`; kills the child when it has not ended by then. The exit status or -1.
int wait_bounded(pid_t pid, double seconds) {
    const double deadline = monotonic_seconds() + seconds;
    while (true) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (monotonic_seconds() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The servers and the deployment, made once for every run.
class Deployment {
public:
    Deployment() {
        if (!fs::exists(kExamples / "deploy" / "settings.template.json"))
            throw std::runtime_error("the sample game is not published in " + kExamples.string());
        char pattern[] = "/tmp/bench-cold-start-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary folder");
        m_dir = pattern;

        // A resource server folder of the packaged version, its list signed as the sample
        // deployment requires: the check finds nothing to download.
        const std::string packaged = read_text(kExamples / "packaged" / "VersionFile" / "Version.txt");
        const std::string version = packaged.substr(8, packaged.find_first_of("\r\n") - 8);
        const fs::path server = m_dir / "server";
        pid_t lists = spawn({(kBuild / "bin" / "publish").string(), "lists", "--resources",
                             (kExamples / "packaged" / "Android").string(), "--version", version, "--server-out",
                             server.string(), "--list-key", (kExamples / "keys" / "list-signing.pem").string()},
                            m_dir / "publish.log");
        if (wait_bounded(lists, 60) != 0)
            throw std::runtime_error("publish lists failed: " + read_text(m_dir / "publish.log"));

        const std::string settings = read_text(kExamples / "deploy" / "settings.template.json");
        write_private(m_dir / "server-settings.json", replace_all(settings, "__GAME_SERVER__", "http://127.0.0.1:1"));
        int out = -1;
        m_server = spawn({(kBuild / "bin" / "dev-server").string(), "--settings",
                          (m_dir / "server-settings.json").string(), "--static", server.string()},
                         m_dir / "dev-server.log", &out);
        std::string base;
        char c = 0;
        while (read(out, &c, 1) == 1 && c != '\n') base += c;
        close(out);
        if (base.rfind("http://127.0.0.1:", 0) != 0) throw std::runtime_error("the development server did not start");
        write_private(m_dir / "settings.json", replace_all(settings, "__GAME_SERVER__", base));
    }
    ~Deployment() {
        if (m_server > 0) {
            kill(m_server, SIGTERM);
            wait_bounded(m_server, 10);
        }
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // One cold start: a fresh data folder. Seconds from the start of the process to the entry
    // object, or a negative value when there was no hand-over.
    double cold_start(int run, bool paced, const std::string& profile) {
        const fs::path data = m_dir / ("data-" + std::to_string(run));
        const fs::path events = m_dir / "events.jsonl";
        std::vector<std::string> argv = {(kBuild / "bin" / "game-runner").string(),
                                         "--headless",
                                         "--settings",
                                         (m_dir / "settings.json").string(),
                                         "--data-dir",
                                         data.string(),
                                         "--host-profile",
                                         (kExamples / "deploy" / "host-profiles" / (profile + ".json")).string(),
                                         "--events",
                                         events.string(),
                                         "--exit-after-entry",
                                         "0",
                                         "--timeout",
                                         "30"};
        if (!paced) argv.insert(argv.begin() + 2, "--unpaced");
        const double started = monotonic_seconds();
        pid_t pid = spawn(argv, m_dir / "runner.log");
        m_last_start = started;
        const int status = wait_bounded(pid, 60);
        std::error_code ignored;
        fs::remove_all(data, ignored);
        if (status != 0) return -1;
        std::istringstream lines(read_text(events));
        std::string line;
        while (std::getline(lines, line)) {
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object() && event.value("kind", "") == "hand_over")
                return event.at("monotonic").get<double>() - started;
        }
        return -1;
    }

    std::string runner_log() const { return read_text(m_dir / "runner.log"); }

    // Where the last run's time went, in ms: to the runner's start, to the host's privacy
    // answer, the configuration delay beyond its 0.5 s, the version check and the lists, and
    // the loading stage with the entry delay beyond its 0.2 s.
    std::string phases(bool paced) const {
        double runner = 0, answer = 0, config = 0, checked = 0, hand_over = 0, offset = 0;
        long answer_frame = 0, config_frame = 0, checked_frame = 0, hand_over_frame = 0;
        std::istringstream lines(read_text(m_dir / "events.jsonl"));
        std::string line;
        while (std::getline(lines, line)) {
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (!event.is_object()) continue;
            const std::string kind = event.value("kind", "");
            const double time = event.value("time", 0.0);
            const long frame = event.value("frame", 0L);
            if (kind == "runner_start") runner = event.value("monotonic", 0.0) - m_last_start;
            else if (kind == "host_message" && answer == 0) answer = time, answer_frame = frame;
            else if (kind == "host_call" && event.value("method", "") == "getConfig" && config == 0)
                config = time, config_frame = frame;
            else if (kind == "http") checked = time, checked_frame = frame;
            else if (kind == "hand_over") {
                hand_over = time;
                hand_over_frame = frame;
                offset = event.value("monotonic", 0.0) - m_last_start - time;
            }
        }
        char text[512];
        int length = std::snprintf(text, sizeof text,
                                   "process to runner %.1f, to the privacy answer %.1f, configuration delay +%.1f, "
                                   "version check and lists %.1f, loading and entry delay +%.1f",
                                   runner * 1000, (answer + offset - runner) * 1000, (config - answer - 0.5) * 1000,
                                   (checked - config) * 1000, (hand_over - checked - 0.2) * 1000);
        // Unpaced, frames say nothing about the time.
        if (paced && length > 0 && static_cast<std::size_t>(length) < sizeof text) {
            // The version check takes a frame, the signed list with its metadata and the packaged list
            // asked for together another; the entry comes a frame after the loading stage, plus 0.2 s.
            std::snprintf(text + length, sizeof text - length,
                          "; frames: the answer in frame %ld, the configuration %ld later, the lists %ld after it, the "
                          "entry %ld after them (least: 30, 2, 13)",
                          answer_frame, config_frame - answer_frame, checked_frame - config_frame,
                          hand_over_frame - checked_frame);
        }
        return text;
    }
    // The last run's events, with the monotonic time of its start as the first line.
    void keep_events(const fs::path& file) const {
        write_private(file, "{\"kind\":\"process_start\",\"monotonic\":" + std::to_string(m_last_start) + "}\n" +
                                read_text(m_dir / "events.jsonl"));
    }

private:
    fs::path m_dir;
    pid_t m_server = -1;
    double m_last_start = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 8;
    std::string keep;
    std::string profile = "agree-and-enter";
    const std::string agreed_before = "agree-already";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--keep-events" && i + 1 < argc) {
            keep = argv[++i];
        } else if (arg == "--host-profile" && i + 1 < argc) {
            profile = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench-cold-start [--runs N] [--host-profile NAME] [--keep-events FOLDER]\n");
            return arg == "--help" ? 0 : 2;
        }
    }
    try {
        Deployment deployment;
        int run = 0;
        int status = 0;
        // The milliseconds beyond the prescribed delays of `runs` cold starts, sorted.
        const auto measure = [&](bool paced, const std::string& host) {
            std::vector<double> overhead_ms;
            for (int i = 0; i < runs; ++i) {
                const double to_entry = deployment.cold_start(++run, paced, host);
                if (to_entry < 0) return std::vector<double>{};
                overhead_ms.push_back((to_entry - kPrescribedDelays) * 1000.0);
                if (!keep.empty())
                    deployment.keep_events(fs::path(keep) / ("events-" + std::to_string(run) + ".jsonl"));
            }
            std::sort(overhead_ms.begin(), overhead_ms.end());
            return overhead_ms;
        };
        for (const bool paced : {true, false}) {
            const std::vector<double> overhead_ms = measure(paced, profile);
            if (overhead_ms.empty()) {
                std::fprintf(stderr, "bench-cold-start: no hand-over:\n%s\n", deployment.runner_log().c_str());
                return 1;
            }
            const double median = overhead_ms[overhead_ms.size() / 2];
            const double goal = (paced ? kPacedGoalSeconds : kUnpacedGoalSeconds) * 1000.0;
            bench::verdict(bench::format("cold start without an update, %s", paced ? "paced at 60 fps" : "unpaced"),
                           bench::format("%.1f ms beyond the prescribed 0.7 s (median of %d; best %.1f, worst %.1f)",
                                         median, runs, overhead_ms.front(), overhead_ms.back()),
                           bench::format("<= %.0f ms", goal), median <= goal);
            std::printf("  last run, ms: %s\n", deployment.phases(paced).c_str());
            if (profile != agreed_before) {
                const std::vector<double> agreed_ms = measure(paced, agreed_before);
                if (agreed_ms.empty()) {
                    std::fprintf(stderr, "bench-cold-start: no hand-over:\n%s\n", deployment.runner_log().c_str());
                    return 1;
                }
                std::printf(
                    "  with a host that answers as its splash closes (%s): %.1f ms (median of %d; best %.1f, "
                    "worst %.1f)\n  last run, ms: %s\n",
                    agreed_before.c_str(), agreed_ms[agreed_ms.size() / 2], runs, agreed_ms.front(), agreed_ms.back(),
                    deployment.phases(paced).c_str());
            }
            std::fflush(stdout);
        }
        return status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-cold-start: %s\n", error.what());
        return 1;
    }
}
