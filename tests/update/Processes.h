#pragma once
// The project's programs run from tests: a tool run to its end, and a server that prints its
// base address as its first line and runs until it is stopped.
#include <string>
#include <vector>

#include <sys/types.h>

namespace update_tests {

// build/bin/<name>
std::string program_path(const std::string& name);

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs a program to its end (killed after `timeout_seconds`).
RunResult run_program(const std::vector<std::string>& argv, double timeout_seconds = 60);

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts it and reads its first line; throws std::runtime_error when that does not come.
    void start(const std::vector<std::string>& argv, double timeout_seconds = 60);
    void stop();
    const std::string& first_line() const { return m_first_line; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_first_line;
};

}  // namespace update_tests
