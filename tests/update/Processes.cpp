/*
 * Runs child programs for the tests, either to completion with their output captured or as a
 * server that stays up until stopped. Both routes start the child through one spawn helper and
 * read its output from pipes, against a steady-clock deadline. A server counts as started once it
 * has printed a full line, so a caller can rely on that line when start returns. Children that
 * outlive their deadline or their owner are ended and reaped by the same helper.
 */
#include "tests/update/Processes.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace update_tests {

namespace {

using Clock = std::chrono::steady_clock;

// A negative descriptor leaves that stream shared with the parent. The pipes are close-on-exec,
// but dup2 clears that flag on the copies, so the child keeps just its streams 1 and 2.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& arg : copy) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, copy[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Needs a child not yet reaped. It gets five seconds to end on SIGTERM, then SIGKILL; waitpid
// leaves no zombie either way.
void stop_pid(pid_t pid) {
    ::kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::string program_path(const std::string& name) {
    // Appended piece by piece: GCC 12 at -O2 warns falsely about the one-expression form.
    std::string path = TORVA_BINARY_DIR;
    path += "/bin/";
    path += name;
    return path;
}

RunResult run_program(const std::vector<std::string>& argv, double timeout_seconds) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The parent's write ends are closed after this, or the reads below would never see end of
    // file.
    pid_t pid = spawn(argv, out_pipe[1], err_pipe[1]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    RunResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    auto deadline = Clock::now() + std::chrono::duration<double>(timeout_seconds);
    // Both pipes are drained together, since a child blocks once a pipe nobody reads is full.
    while (open_count > 0 && Clock::now() < deadline) {
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    if (open_count > 0) {
        stop_pid(pid);
        result.exit_code = -1;
        return result;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit with 3 gives 3; death by a signal gives -1, as a timeout does.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::start(const std::vector<std::string>& argv, double timeout_seconds) {
    stop();
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_pid = spawn(argv, out_pipe[1], -1);
    ::close(out_pipe[1]);
    // Stays open until stop, since a later write by the server to a closed pipe would raise
    // SIGPIPE.
    m_out = out_pipe[0];
    m_first_line.clear();
    auto deadline = Clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (Clock::now() < deadline) {
        pollfd fd{m_out, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        char c = 0;
        // Single bytes, so nothing after the newline is consumed.
        if (::read(m_out, &c, 1) != 1) break;
        if (c == '\n') return;
        m_first_line.push_back(c);
    }
    stop();
    throw std::runtime_error(argv[0] + " printed no first line");
}

void ServerProcess::stop() {
    if (m_pid > 0) stop_pid(m_pid);
    m_pid = -1;
    if (m_out >= 0) ::close(m_out);
    m_out = -1;
}

}  // namespace update_tests
