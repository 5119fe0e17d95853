#pragma once
// Runs a program to its end as a child process with an argument vector (never through a
// shell): standard input from a text, standard output and error collected with caps, and a
// time limit after which the child and its process group are stopped.
#include <string>
#include <vector>

namespace tools {

struct ProcessOptions {
    std::string input;                           // written to its standard input, which then closes
    double timeout_seconds = 600;                // then SIGTERM, and SIGKILL 2 s later
    std::size_t max_output = 64u * 1024 * 1024;  // more standard output stops it
    std::size_t max_error = 64u * 1024;          // of standard error, the last this many bytes are kept
};

struct ProcessResult {
    int exit_code = -1;  // 128 + signal when it was killed
    bool timed_out = false;
    bool output_too_large = false;
    std::string out;
    std::string err;
};

// argv[0] is looked up on PATH when it holds no "/". std::runtime_error when it cannot start.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace tools
