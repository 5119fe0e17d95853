#pragma once
// A program started as a user would, for the end-to-end and reliability suites: its own process
// group, standard input from /dev/null, output and errors to files, extra environment entries,
// a working folder of its own when asked.
// Every wait is bounded; a process still running when the object goes is killed with its group.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Entries ("NAME=value") the next start adds to (or replaces in) this process's environment.
    void set_env(std::vector<std::string> env) { m_env = std::move(env); }
    // The folder the next start runs the program in (empty: this process's).
    void set_dir(std::filesystem::path dir) { m_dir = std::move(dir); }

    void start(const std::vector<std::string>& argv, const std::filesystem::path& out,
               const std::filesystem::path& err);
    // The same with `env` set first.
    void start(const std::vector<std::string>& argv, const std::filesystem::path& out, const std::filesystem::path& err,
               const std::vector<std::string>& env);
    // The same with standard error on an open descriptor (a terminal, for instance).
    void start_with_stderr_fd(const std::vector<std::string>& argv, const std::filesystem::path& out, int err_fd);

    // The exit status (128 + signal when killed), or nothing while it runs after `seconds`.
    std::optional<int> wait(double seconds);
    void kill(int signal);        // the process itself
    void kill_group(int signal);  // the process and everything it started
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    std::vector<std::string> m_env;
    std::filesystem::path m_dir;
};

}  // namespace testing_support
