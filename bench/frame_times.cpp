// Frame times at 60 fps while the update downloads from nginx on 127.0.0.1: 1 x 256 MiB,
// 8 x 32 MiB and 2,000 x 4 KiB, each file verified and stored by the real update. A frame's
// time is the interval between the ends of two frames, as the player sees it. Goals: no frame
// over 25 ms, and the 99th percentile at most 17.5 ms.
//   bench-frame-times [--only big|eight|small]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/UpdateBench.h"
#include "game/launch/Debug.h"
#include "bench/support/Verdict.h"

namespace {

// Both limits are in milliseconds. At 60 fps a frame lasts 16.7 ms, so 17.5 ms leaves about 5 % of
// slack.
constexpr double kWorstGoalMs = 25.0;
constexpr double kP99GoalMs = 17.5;

// One download load: `count` files of `size` bytes each. `key` is what --only is compared with,
// `name` is what gets printed.
struct Scenario {
    const char* key;
    const char* name;
    int count;
    std::size_t size;
};

}  // namespace

int main(int argc, char** argv) {
    std::string only;
    for (int i = 1; i < argc; ++i) {
        // A trailing --only without a value falls through to the usage text and exit status 2.
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench-frame-times [--only big|eight|small]\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    Debug::EnableLog = false;
    // The process id keeps the folders of simultaneous runs apart.
    const bench::fs::path root =
        bench::fs::temp_directory_path() / ("torva-bench-frames-" + std::to_string(::getpid()));
    // The first two move the same 256 MiB in different pieces; the third moves only 8,192,000
    // bytes, so its load is the number of files.
    const std::vector<Scenario> scenarios = {
        {"big", "1 x 256 MiB", 1, std::size_t{256} << 20},
        {"eight", "8 x 32 MiB", 8, std::size_t{32} << 20},
        {"small", "2,000 x 4 KiB", 2000, 4096},
    };
    int status = 0;
    // Returns every interval in ascending order, and callers pick a percentile by index. N frame
    // ends give N - 1 intervals; none or one gives an empty result.
    auto percentiles = [](std::vector<bench::Clock::time_point> ends) {
        std::vector<double> ms;
        for (std::size_t i = 1; i < ends.size(); ++i)
            ms.push_back(std::chrono::duration<double, std::milli>(ends[i] - ends[i - 1]).count());
        std::sort(ms.begin(), ms.end());
        return ms;
    };
    {
        // The machine's own pacing: the same loop with nothing to do, for reference.
        engine::Engine engine;
        engine.app().set_target_frame_rate(60);
        std::vector<bench::Clock::time_point> ends;
        engine.add_frame_hook([&ends] { ends.push_back(bench::Clock::now()); });
        // Stopping at 300 recorded ends gives 299 intervals, so the p99 below reads index 299 * 99
        // / 100 = 296.
        engine.run([&ends] { return ends.size() >= 300; });
        const auto ms = percentiles(ends);
        std::printf("idle at 60 fps (reference): %zu frames, p99 %.1f ms, worst %.1f ms\n", ms.size(),
                    ms[ms.size() * 99 / 100], ms.back());
    }
    for (const auto& scenario : scenarios) {
        if (!only.empty() && only != scenario.key) continue;
        // Each scenario starts from an empty folder, so neither served files nor stored data carry
        // over from the one before.
        bench::fs::remove_all(root);
        bench::fs::create_directories(root / "server");
        const auto published = bench::publish_files(root / "server", scenario.count, scenario.size);
        testing_support::Nginx nginx;
        if (!nginx.start(root / "server")) {
            std::fprintf(stderr, "bench-frame-times: %s\n", nginx.error().c_str());
            return 1;
        }
        const auto run = bench::run_update(nginx.url("/"), published, root / "data", true);
        nginx.stop();
        const std::vector<double> frames_ms = percentiles(run.frame_ends);
        const double worst = frames_ms.empty() ? 0 : frames_ms.back();
        // With 250 intervals the index is 247, which leaves two longer ones above it. An empty
        // list gives 0 instead of an out-of-range read.
        const double p99 =
            frames_ms.empty() ? 0 : frames_ms[std::min(frames_ms.size() - 1, frames_ms.size() * 99 / 100)];
        const double median = frames_ms.empty() ? 0 : frames_ms[frames_ms.size() / 2];
        // The threshold is 1000 / 60 * 1.05 = 17.5 ms.
        const auto over =
            std::count_if(frames_ms.begin(), frames_ms.end(), [](double ms) { return ms > 1000.0 / 60 * 1.05; });
        std::printf(
            "%s at 60 fps: %s in %.2f s, %zu frames, median %.1f ms, p99 %.1f ms, worst %.1f ms, %ld frames "
            "over 17.5 ms\n",
            scenario.name, run.ok ? "all stored" : "FAILED", run.seconds, frames_ms.size(), median, p99, worst,
            static_cast<long>(over));
        // A failed update misses the goal however short its frames were.
        bench::verdict(bench::format("frames at 60 fps during %s", scenario.name), bench::format("p99 %.1f ms", p99),
                       bench::format("<= %.1f ms", kP99GoalMs), run.ok && p99 <= kP99GoalMs);
        bench::verdict(bench::format("longest frame during %s", scenario.name), bench::format("%.1f ms", worst),
                       bench::format("<= %.0f ms", kWorstGoalMs), run.ok && worst <= kWorstGoalMs);
        // The sorted list has lost the positions, so the longest interval is searched again in
        // time order. `longest_at` is the index of the end that opens it; the strict comparison
        // keeps the earliest of equals.
        std::size_t longest_at = 0;
        for (std::size_t i = 1; i < run.frame_ends.size(); ++i)
            if (run.frame_ends[i] - run.frame_ends[i - 1] > run.frame_ends[longest_at + 1] - run.frame_ends[longest_at])
                longest_at = i - 1;
        std::printf("  longest frames (ms):");
        for (std::size_t i = 0; i < 6 && i < frames_ms.size(); ++i)
            std::printf(" %.1f", frames_ms[frames_ms.size() - 1 - i]);
        // Frames are counted from 1 and named by the end that closes the interval, hence + 2: for
        // ends at 0, 16, 50 and 66 ms, `longest_at` is 1 and frame 3 of 4 is printed.
        std::printf("; the longest is frame %zu of %zu%s\n", longest_at + 2, run.frame_ends.size(),
                    longest_at + 2 == run.frame_ends.size() ? " (the last: the update stores its record there)" : "");
        std::fflush(stdout);
        // Only a failed update changes the exit status; a missed goal does not, and the remaining
        // scenarios still run.
        if (!run.ok) status = 1;
    }
    bench::fs::remove_all(root);
    return status;
}
