// The background threads: a job posted for later runs once its delay has passed, never holds
// up the jobs posted for now, and is dropped, not run, when the threads end first. They and the
// paced frame thread ask the scheduler for short slices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/async/ThreadTiming.h"
#include "engine/async/Workers.h"
#include "engine/core/Engine.h"

using namespace engine;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Flag {
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
    SteadyClock::time_point at;
    void raise() {
        {
            std::lock_guard lock(mutex);
            set = true;
            at = SteadyClock::now();
        }
        changed.notify_all();
    }
    bool wait(std::chrono::seconds bound) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [this] { return set; });
    }
};

TEST(Workers, ADelayedJobRunsAfterItsDelayAndNeverBeforeTheJobsPostedForNow) {
    Workers workers(2);
    Flag later, now;
    const auto posted = SteadyClock::now();
    workers.post_after(std::chrono::milliseconds(50), [&later] { later.raise(); });
    workers.post([&now] { now.raise(); });
    ASSERT_TRUE(now.wait(std::chrono::seconds(10)));
    ASSERT_TRUE(later.wait(std::chrono::seconds(10)));
    EXPECT_GE(later.at - posted, std::chrono::milliseconds(50));
    EXPECT_LT(now.at, later.at);
}

TEST(Workers, ADelayedJobStillWaitingWhenTheThreadsEndIsDropped) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<std::atomic<bool>> held = ran;
    {
        Workers workers(1);
        workers.post_after(std::chrono::hours(1), [ran] { *ran = true; });
        Flag done;
        workers.post([&done] { done.raise(); });
        ASSERT_TRUE(done.wait(std::chrono::seconds(10)));
    }
    EXPECT_FALSE(*ran);
    ran.reset();
    EXPECT_TRUE(held.expired());  // what the job held went with it
}

TEST(Workers, ThePacedFrameThreadAndTheWorkersAskForShortSlicesWhateverMadeThem) {
    // Threads of their own, so that the test's thread keeps what it had.
    std::chrono::microseconds frame_thread{-1}, worker{-1};
    bool kept = true;
    std::thread([&] {
        if (!request_time_slice(std::chrono::microseconds(700))) {
            kept = false;
            return;
        }
        Engine engine;
        engine.app().set_target_frame_rate(60);
        int frames = 0;
        engine.run([&] { return ++frames == 2; });
        frame_thread = time_slice();
    }).join();
    if (!kept) GTEST_SKIP() << "this kernel keeps no time slice a thread asks for";
    EXPECT_EQ(frame_thread, kShortTimeSlice);
    std::thread([&] {
        request_time_slice(std::chrono::microseconds(0));  // made by a thread with the default
        Workers workers(1);
        Flag done;
        workers.post([&] {
            worker = time_slice();
            done.raise();
        });
        ASSERT_TRUE(done.wait(std::chrono::seconds(10)));
    }).join();
    EXPECT_EQ(worker, kShortTimeSlice);
}

}  // namespace
