// The worker thread: work runs off the main thread and its result (or its error) comes back to
// the waiting step sequence on the main thread in a later frame; work whose sequence is gone is
// stopped, and what work captured is let go of on the main thread, also at shut-down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/async/Steps.h"
#include "engine/async/Worker.h"
#include "support/EngineFixture.h"

using namespace engine;
using testing_support::EngineTest;

namespace {

// Notes the thread that lets go of it.
struct Keepsake {
    explicit Keepsake(std::thread::id* released_on) : m_released_on(released_on) {}
    ~Keepsake() { *m_released_on = std::this_thread::get_id(); }
    std::thread::id* m_released_on;
};

struct Runner : Component {
    std::vector<std::string> trace;
    Steps ask(std::function<std::string(const std::atomic<bool>&)> work) {
        trace.push_back("asked in frame " + std::to_string(Engine::current().clock().frame_count()));
        try {
            std::string answer = co_await on_worker(std::move(work));
            trace.push_back(answer + " in frame " + std::to_string(Engine::current().clock().frame_count()));
        } catch (const std::runtime_error& error) {
            trace.push_back(std::string("failed: ") + error.what());
        }
        trace.push_back(std::this_thread::get_id() == main_thread ? "on the main thread" : "off the main thread");
    }
    std::thread::id main_thread = std::this_thread::get_id();
};

class WorkerTest : public EngineTest {
protected:
    // Steps frames until the trace has `count` entries (bounded in real time: the work runs in it).
    bool frames_until_traced(Runner& runner, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (runner.trace.size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            frames(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

TEST_F(WorkerTest, ResultsAndErrorsComeBackOnTheMainThreadInALaterFrame) {
    auto* runner = scene().create_object("runner")->add_component<Runner>();
    const auto main_thread = std::this_thread::get_id();
    std::thread::id worked_on;
    runner->start_steps(runner->ask([&worked_on](const std::atomic<bool>&) {
        worked_on = std::this_thread::get_id();
        return std::string("answer");
    }));
    ASSERT_TRUE(frames_until_traced(*runner, 3));
    EXPECT_NE(worked_on, main_thread);
    EXPECT_EQ(runner->trace[0], "asked in frame 0");
    EXPECT_NE(runner->trace[1], "answer in frame 0");
    EXPECT_EQ(runner->trace[1].rfind("answer in frame ", 0), 0u) << runner->trace[1];
    EXPECT_EQ(runner->trace[2], "on the main thread");

    runner->trace.clear();
    runner->start_steps(
        runner->ask([](const std::atomic<bool>&) -> std::string { throw std::runtime_error("no luck"); }));
    ASSERT_TRUE(frames_until_traced(*runner, 3));
    EXPECT_EQ(runner->trace[1], "failed: no luck");
    EXPECT_EQ(runner->trace[2], "on the main thread");
}

TEST_F(WorkerTest, JobsRunInTurnAndWorkWhoseSequenceIsGoneIsStopped) {
    auto* object = scene().create_object("runner");
    auto* runner = object->add_component<Runner>();
    std::atomic<bool> first_running{false}, first_saw_stop{false}, second_ran{false}, second_after_first{false};
    runner->start_steps(runner->ask([&](const std::atomic<bool>& stop) {
        first_running = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        first_saw_stop = stop.load();
        return std::string("first");
    }));
    runner->start_steps(runner->ask([&](const std::atomic<bool>&) {
        second_after_first = first_saw_stop.load();
        second_ran = true;
        return std::string("second");
    }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!first_running && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    frames(3);
    EXPECT_FALSE(second_ran);  // it waits for the first
    scene().destroy(object);   // both sequences go: the first job is stopped, the second still runs after it
    while (eng().worker().job_count() > 0 && std::chrono::steady_clock::now() < deadline) frames(1);
    EXPECT_TRUE(first_saw_stop);
    EXPECT_TRUE(second_ran);
    EXPECT_TRUE(second_after_first);
}

TEST_F(WorkerTest, WhatWorkHoldsIsLetGoOfOnTheMainThreadAlsoAtShutDown) {
    const auto main_thread = std::this_thread::get_id();
    std::thread::id finished_released, unfinished_released;
    std::atomic<bool> running{false};
    auto* runner = scene().create_object("runner")->add_component<Runner>();
    auto held = std::make_shared<Keepsake>(&finished_released);
    runner->start_steps(runner->ask([held](const std::atomic<bool>&) { return std::string("done"); }));
    held.reset();
    ASSERT_TRUE(frames_until_traced(*runner, 3));
    frames(1);
    EXPECT_EQ(finished_released, main_thread);

    auto still_held = std::make_shared<Keepsake>(&unfinished_released);
    runner->start_steps(runner->ask([still_held, &running](const std::atomic<bool>& stop) {
        running = true;
        while (!stop.load()) std::this_thread::yield();
        return std::string("stopped");
    }));
    still_held.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!running && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    m_engine.reset();  // waits for the stopped work, then lets go of it here
    EXPECT_EQ(unfinished_released, main_thread);
}

}  // namespace
