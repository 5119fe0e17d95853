// How the frame loop meets the HTTP facility, with scripted clients: a completion never comes
// inside send(), even from a client that answers at once, and the paced loop gives the rest
// of each frame to the transfers instead of sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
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

struct Fetcher : Component {
    std::vector<std::string> trace;
    Steps fetch() {
        auto request = HttpRequest::get("http://127.0.0.1:1/x");
        Engine::current().http().send(request);
        trace.push_back("sent");
        co_await until_done(request);
        trace.push_back("completed");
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
    // The scripted client returns at once, so each frame's deadline moves a frame ahead of the
    // clock: at one frame a second, only a stall of seconds could make the loop fall behind and
    // skip a wait (at 60, a 17 ms pause of a busy machine in the first frame did).
    engine.app().set_target_frame_rate(1);
    int frames = 0;
    engine.run([&] { return ++frames == 10; });
    EXPECT_EQ(waits.pumps, 10);
    ASSERT_EQ(waits.deadlines.size(), 9u) << "between every two frames, instead of a sleep";
    for (std::size_t i = 1; i < waits.deadlines.size(); ++i) {
        const double apart = std::chrono::duration<double>(waits.deadlines[i] - waits.deadlines[i - 1]).count();
        EXPECT_NEAR(apart, 1.0, 1e-6) << "each wait lasts until the next frame is due";
    }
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
