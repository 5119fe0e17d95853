// game-runner --help as a whole process against /bin/true, the cost of starting any program:
// answering --help must not load the engine. Goal: at most 5 ms (median of the pairs).
//   bench-runner-help [--help]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/Processes.h"
#include "bench/support/Verdict.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        std::printf(
            "usage: bench-runner-help\n\nTimes `game-runner --help` and /bin/true as whole processes, in turns,\n"
            "and prints both medians (goal: game-runner --help within 5 ms).\n");
        return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    constexpr int kRounds = 31;
    constexpr double kGoalMs = 5.0;
    const std::string runner = std::string(TORVA_BINARY_DIR) + "/bin/game-runner";
    try {
        auto runs = bench::compare_processes({runner, "--help"}, {"/bin/true"}, kRounds, 3);
        const double ours_ms = runs.ours_seconds.median * 1e3, true_ms = runs.reference_seconds.median * 1e3;
        std::printf("game-runner --help : median %.2f ms (%.2f-%.2f), peak %ld KiB\n", ours_ms,
                    runs.ours_seconds.min * 1e3, runs.ours_seconds.max * 1e3, runs.ours_peak_kib);
        std::printf("/bin/true          : median %.2f ms, peak %ld KiB\n", true_ms, runs.reference_peak_kib);
        bench::verdict("game-runner --help", bench::format("%.2f ms (/bin/true %.2f ms)", ours_ms, true_ms),
                       bench::format("<= %.0f ms", kGoalMs), ours_ms <= kGoalMs);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-runner-help: %s\n", error.what());
        return 1;
    }
    return 0;
}
