// How the frame loop meets the HTTP facility, with scripted clients: a completion never comes
// inside send(), even from a client that answers at once, and the paced loop gives the rest
// of each frame to the transfers instead of sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/async/Steps.h"
#include "engine/core/Engine.h"
#include "engine/http/HttpClient.h"
#include "engine/scene/Component.h"
#include "support/EngineFixture.h"

namespace {

using namespace engine;

// Finishes every request inside send(), as a cache or a local answer might.
class AnswersAtOnce final : public HttpClient {
public:
    void send(std::shared_ptr<HttpRequest> request) override {
        request->mark_sent();
        request->finish(HttpResult::Success, 200, {});
        notify_finished(*request);
    }
    void pump() override {}
    std::size_t in_flight() const override { return 0; }
};

// Records how the loop hands it the time between frames.
class RecordsWaits final : public HttpClient {
public:
    void send(std::shared_ptr<HttpRequest>) override {}
    void pump() override { ++pumps; }
    void run_until(std::chrono::steady_clock::time_point deadline) override { deadlines.push_back(deadline); }
    std::size_t in_flight() const override { return 1; }
    int pumps = 0;
    std::vector<std::chrono::steady_clock::time_point> deadlines;
};

// Holds every request until the loop waits between frames, then has it ready at once: a
// transfer that ends early in the time between two frames.
class CompletesBetweenFrames final : public HttpClient {
public:
    void send(std::shared_ptr<HttpRequest> request) override {
        request->mark_sent();
        m_sent.push_back(std::move(request));
    }
    void pump() override {
        for (auto& request : std::exchange(m_ended, {})) {
            request->finish(HttpResult::Success, 200, {});
            notify_finished(*request);
        }
    }
    bool run_until_ready(std::chrono::steady_clock::time_point deadline) override {
        if (!m_sent.empty()) {
            m_ended = std::exchange(m_sent, {});
            return true;
        }
        std::this_thread::sleep_until(deadline);
        return false;
    }
    std::size_t in_flight() const override { return m_sent.size() + m_ended.size(); }

private:
    std::vector<std::shared_ptr<HttpRequest>> m_sent;
    std::vector<std::shared_ptr<HttpRequest>> m_ended;
};

struct Fetcher : Component {
    std::vector<std::string> trace;
    Steps fetch() {
        auto request = HttpRequest::get("http://127.0.0.1:1/x");
        Engine::current().http().send(request);
        trace.push_back("sent");
        co_await until_done(request);
        trace.push_back("completed");
    }
    // Two requests one after the other, then a frame's wait and a delay, noting the frame each
    // step ran in.
    Steps chain() {
        auto& engine = Engine::current();
        for (const char* name : {"first", "second"}) {
            auto request = HttpRequest::get(std::string("http://127.0.0.1:1/") + name);
            engine.http().send(request);
            co_await until_done(request);
            trace.push_back(std::string(name) + " answered in frame " + std::to_string(engine.clock().frame_count()));
        }
        co_await next_frame();
        trace.push_back("next frame " + std::to_string(engine.clock().frame_count()));
    }
};

TEST(HttpInFrame, AClientThatAnswersInsideSendStillCompletesOnALaterFrame) {
    EngineOptions options;
    options.time_source = std::make_shared<ManualTimeSource>();
    options.pacing = Pacing::Unpaced;
    options.http = std::make_unique<AnswersAtOnce>();
    Engine engine(std::move(options));
    engine.scene().load(nlohmann::json{{"objects", nlohmann::json::array()}});
    auto* fetcher = engine.scene().create_object("F")->add_component<Fetcher>();
    std::vector<std::string> observed;
    engine.http().add_finished_observer([&](const HttpRequest&) { observed.push_back("observer"); });
    fetcher->start_steps(fetcher->fetch());
    EXPECT_EQ(fetcher->trace, std::vector<std::string>{"sent"}) << "no continuation inside send";
    engine.step_frames(1);
    EXPECT_EQ(fetcher->trace, (std::vector<std::string>{"sent", "completed"}));
    EXPECT_EQ(observed.size(), 1u);
}

TEST(HttpInFrame, ThePacedLoopGivesTheRestOfEachFrameToTheTransfers) {
    EngineOptions options;
    options.pacing = Pacing::Paced;
    auto client = std::make_unique<RecordsWaits>();
    RecordsWaits& waits = *client;
    options.http = std::move(client);
    Engine engine(std::move(options));
    engine.app().set_target_frame_rate(60);
    int frames = 0;
    engine.run([&] { return ++frames == 10; });
    EXPECT_EQ(waits.pumps, 10);
    ASSERT_EQ(waits.deadlines.size(), 9u) << "between every two frames, instead of a sleep";
    for (std::size_t i = 1; i < waits.deadlines.size(); ++i) {
        const double apart = std::chrono::duration<double>(waits.deadlines[i] - waits.deadlines[i - 1]).count();
        EXPECT_NEAR(apart, 1.0 / 60, 1e-6) << "each wait lasts until the next frame is due";
    }
}

TEST(HttpInFrame, ACompletionBetweenPacedFramesGoesOnBeforeTheNextFrame) {
    EngineOptions options;
    options.pacing = Pacing::Paced;
    options.http = std::make_unique<CompletesBetweenFrames>();
    Engine engine(std::move(options));
    // Long frames: the time between them is there even on a busy machine.
    engine.app().set_target_frame_rate(10);
    engine.scene().load(nlohmann::json{{"objects", nlohmann::json::array()}});
    auto* fetcher = engine.scene().create_object("F")->add_component<Fetcher>();
    engine.run([&] {
        if (engine.clock().frame_count() == 1) fetcher->start_steps(fetcher->chain());
        return engine.clock().frame_count() == 3;
    });
    // Both answers come in the time after frame 1, one after the other; a wait for the next
    // frame is still a frame's wait.
    EXPECT_EQ(fetcher->trace, (std::vector<std::string>{"first answered in frame 1", "second answered in frame 1",
                                                        "next frame 2"}));
}

TEST(HttpInFrame, ADelayStartedBetweenFramesCountsFromThatMoment) {
    // Times in powers of two, exact in the clock's float deltas.
    auto time = std::make_shared<ManualTimeSource>();
    EngineOptions options;
    options.time_source = time;
    options.pacing = Pacing::Unpaced;
    Engine engine(std::move(options));
    engine.step_frames(2, 0.125);  // frame 2 begins at 0.25 s
    std::vector<std::string> ran;
    time->advance(0.015625);  // between frames
    engine.scheduler().set_between_frames(true);
    engine.scheduler().call_later_real(0.5, [&] { ran.push_back("real"); });
    engine.scheduler().call_later_game(0.2, [&] { ran.push_back("game"); });
    engine.scheduler().set_between_frames(false);
    const auto frame_after = [&](double seconds) {
        time->advance(seconds);
        engine.frame();
        return ran;
    };
    using Ran = std::vector<std::string>;
    EXPECT_EQ(frame_after(0.1875), Ran{}) << "0.203 s after frame 2 began, 0.1875 s after the calls";
    EXPECT_EQ(frame_after(0.015625), Ran{"game"});
    EXPECT_EQ(frame_after(0.28125), Ran{"game"}) << "0.5 s after frame 2 began, not after the calls";
    EXPECT_EQ(frame_after(0.03125), (Ran{"game", "real"}));
}

TEST(HttpInFrame, PacedDelaysEndInTheFrameTheirTimeComesWhateverTheWakeUps) {
    // 0.25 s is 15 frames at 60 fps: a delay started in one frame ends 15 frames later, not 16
    // because that frame woke a little earlier after its sleep than the first one did (which
    // happens about every other time). Only a frame that woke very late on a busy machine may
    // still lose one.
    Engine engine;
    engine.app().set_target_frame_rate(60);
    constexpr std::size_t kWaits = 6;
    std::vector<std::uint64_t> frames_waited;
    std::function<void()> start = [&] {
        const std::uint64_t started = engine.clock().frame_count();
        engine.scheduler().call_later_real(0.25, [&, started] {
            frames_waited.push_back(engine.clock().frame_count() - started);
            if (frames_waited.size() < kWaits) start();
        });
    };
    engine.run([&] {
        if (engine.clock().frame_count() == 2) start();
        return frames_waited.size() == kWaits || engine.clock().frame_count() > 300;
    });
    ASSERT_EQ(frames_waited.size(), kWaits);
    // A loop that fell behind runs fewer frames in the time, never more.
    EXPECT_LE(std::count_if(frames_waited.begin(), frames_waited.end(), [](auto waited) { return waited > 15; }), 1)
        << testing::PrintToString(frames_waited);
}

}  // namespace
