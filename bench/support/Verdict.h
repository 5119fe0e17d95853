#pragma once
// One line per goal, in a form scripts/bench.sh collects into its summary:
//   PASS  md5 of a 256 MiB file: 1.09x openssl dgst -md5 (pairs 1.05-1.12) | goal >= 1.00x
//   SHORT ...
// A benchmark's exit status says whether it could measure, not whether it met its goals.
#include <cstdio>
#include <string>

namespace bench {

// Prints the row and returns whether the goal was met.
inline bool verdict(const std::string& row, const std::string& measured, const std::string& goal, bool met) {
    std::printf("%-5s %s: %s | goal %s\n", met ? "PASS" : "SHORT", row.c_str(), measured.c_str(), goal.c_str());
    std::fflush(stdout);
    return met;
}

// printf into a std::string, for the measured and goal texts.
template <class... Args>
std::string format(const char* pattern, Args... args) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

}  // namespace bench
