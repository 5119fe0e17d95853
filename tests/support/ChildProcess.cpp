/*
 * Starts a program with fork and execve in a process group of its own and collects it by polling.
 * Each start overload ends in start_with_stderr_fd, which prepares the arguments and environment,
 * forks and stores the pid. m_pid ties the methods together: it is above zero from a successful
 * start until wait collects the status, and the kill methods and the destructor act only in that
 * time.
 */
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

ChildProcess::~ChildProcess() {
    if (m_pid > 0) {
        // The kill must come before the wait, because wait clears m_pid when it collects the
        // child, and kill_group needs it.
        kill_group(SIGKILL);
        wait(10);
    }
}

void ChildProcess::start(const std::vector<std::string>& argv, const std::filesystem::path& out,
                         const std::filesystem::path& err) {
    // O_CLOEXEC drops this descriptor at execve; the copy dup2 makes in the child doesn't carry
    // the flag, so standard error stays open.
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << err;
    start_with_stderr_fd(argv, out, fd);
    ::close(fd);
}

void ChildProcess::start(const std::vector<std::string>& argv, const std::filesystem::path& out,
                         const std::filesystem::path& err, const std::vector<std::string>& env) {
    set_env(env);
    start(argv, out, err);
}

void ChildProcess::start_with_stderr_fd(const std::vector<std::string>& argv, const std::filesystem::path& out,
                                        int err_fd) {
    ASSERT_FALSE(argv.empty());
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_texts;
    // The '=' stays in the name, so "PATH=/bin" compares as "PATH=" and an entry for PATH doesn't
    // replace one for PATHEXT.
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const auto& extra : m_env) replaced = replaced || name_of(extra) == name_of(text);
        if (!replaced) env_texts.push_back(text);
    }
    env_texts.insert(env_texts.end(), m_env.begin(), m_env.end());
    std::vector<char*> envp;
    // These pointers lead into env_texts, which must not change from here until execve.
    for (auto& entry : env_texts) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string out_path = out.string();
    const std::string dir = m_dir.string();
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
    if (pid == 0) {
        setpgid(0, 0);
        int in = ::open("/dev/null", O_RDONLY);
        int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the exit handlers and stream buffers copied from the parent, which would
        // otherwise run or be written twice. 126 means the setup failed, 127 that execve did; wait
        // returns them like any exit code.
        if (in < 0 || o < 0) _exit(126);
        // The output file is already open, so a relative output path counts from the parent's
        // folder, while a relative program path counts from m_dir.
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(o, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // Both sides set the group, so a kill right after start reaches it either way.
    setpgid(pid, pid);
    m_pid = pid;
}

std::optional<int> ChildProcess::wait(double seconds) {
    if (m_pid <= 0) return std::nullopt;
    const double deadline = now_seconds() + seconds;
    while (true) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // A child ended by SIGKILL, signal 9, gives 137.
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (done < 0) {
            m_pid = -1;
            return -1;
        }
        // Tested after waitpid, so even wait(0) polls once. On a timeout m_pid is kept, and the
        // caller can wait again or kill.
        if (now_seconds() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::kill(int signal) {
    if (m_pid > 0) ::kill(m_pid, signal);
}

void ChildProcess::kill_group(int signal) {
    // A negative pid addresses the whole group, whose id is the child's pid since setpgid.
    if (m_pid > 0) ::kill(-m_pid, signal);
}

}  // namespace testing_support
