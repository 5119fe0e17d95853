/*
 * Runs a child program with its three standard streams on pipes, feeding it input while collecting
 * its output under a time limit and size limits. A single poll loop serves all three pipes, so
 * neither side can block the other on a full pipe. The child leads its own process group, which
 * lets stop signal it together with its helpers. Once the output pipes close or a limit is hit,
 * the child is reaped and its exit code stored.
 */
#include "tools/upload/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tools {

namespace {

using Clock = std::chrono::steady_clock;

// Closed ends are set to -1, so close_end can be repeated and the destructor closes only what is
// left. O_CLOEXEC keeps the extra ends out of the child: holding the write end of its own input,
// it would never see end of file.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    void close_end(int end) {
        if (fds[end] >= 0) ::close(fds[end]);
        fds[end] = -1;
    }
};

// Gives the exit code, 128 plus the signal number (SIGKILL, 9, gives 137), or -1 when the child is
// still running or cannot be waited for. A result of 0 or more means the child is reaped, so its
// pid must not be used again.
int wait_status(pid_t pid, bool block) {
    int status = 0;
    pid_t got;
    do got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// SIGTERM to the group, then SIGKILL when it has not gone within 2 s.
int stop(pid_t pid) {
    ::kill(-pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
        int code = wait_status(pid, false);
        if (code >= 0) return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    return wait_status(pid, true);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw std::runtime_error("no program to run");
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates made by dup2 do not inherit close-on-exec, so just these three ends survive
    // into the program.
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A child that stops reading its input must not end us with SIGPIPE; it gets the default.
    static const bool ignoring = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignoring;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // An ignored signal stays ignored across exec, so it has to be reset explicitly.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group numbered like the child's pid, which is why stop can signal -pid.
    posix_spawnattr_setpgroup(&attributes, 0);

    // The spawn call wants mutable char pointers. They point into this copy, which must not change
    // until the call returns.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& arg : copy) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, copy[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number itself and does not report through errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    // The parent must drop the child's ends: with a write end still open here, the reads below
    // would never reach end of file.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    ::fcntl(in.fds[1], F_SETFL, O_NONBLOCK);

    ProcessResult result;
    std::size_t input_at = 0;
    // With nothing to send, closing at once gives the child end of file on its input.
    if (options.input.empty()) in.close_end(1);
    auto deadline = Clock::now() +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout_seconds));
    char buffer[65536];
    while (out.fds[0] >= 0 || err.fds[0] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        // poll ignores negative descriptors and leaves their revents at 0, so closed pipes can
        // stay in the array.
        pollfd fds[3] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}, {in.fds[1], POLLOUT, 0}};
        // Waits at most 1 s at a time: with 2500 ms left it passes 1000, with 300 left it passes
        // 300. The cap also keeps a long timeout within int.
        int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
            ssize_t wrote = ::write(in.fds[1], options.input.data() + input_at, options.input.size() - input_at);
            if (wrote > 0) input_at += static_cast<std::size_t>(wrote);
            // An error such as EPIPE counts the remaining input as sent, so the next line closes
            // the pipe and the child's output is still collected.
            if (wrote < 0 && errno != EAGAIN && errno != EINTR) input_at = options.input.size();  // it stopped reading
            if (input_at >= options.input.size()) in.close_end(1);
        }
        for (int which = 0; which < 2; ++which) {
            if (!(fds[which].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Pipe& pipe = which == 0 ? out : err;
            ssize_t got = ::read(pipe.fds[0], buffer, sizeof buffer);
            if (got <= 0) {
                // Only end of file or a real error closes the pipe. After a hang-up, buffered data
                // is still read first, one buffer per round.
                if (got == 0 || (errno != EINTR && errno != EAGAIN)) pipe.close_end(0);
                continue;
            }
            std::string& text = which == 0 ? result.out : result.err;
            text.append(buffer, static_cast<std::size_t>(got));
            // Keeps the tail of the error text, where the final message usually is: with a limit
            // of 100, 90 bytes held and 50 new ones, the first 40 go.
            if (which == 1 && text.size() > options.max_error) text.erase(0, text.size() - options.max_error);
        }
        // Checked after appending, so the output kept can exceed the limit by up to one buffer.
        if (result.out.size() > options.max_output) {
            result.output_too_large = true;
            break;
        }
    }
    if (result.timed_out || result.output_too_large) result.exit_code = stop(pid);
    else {
        // Both pipes closed: the child is ending; wait for it within what is left of the time.
        for (;;) {
            int code = wait_status(pid, false);
            if (code >= 0) {
                result.exit_code = code;
                break;
            }
            // A child can close its outputs and keep running; the same deadline still ends it.
            if (Clock::now() >= deadline) {
                result.timed_out = true;
                result.exit_code = stop(pid);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return result;
}

}  // namespace tools
