// What the frame thread can rely on from the client: transfers start in send() and move
// between frames, completions come in the first frame after the transfer ended, and a sink
// that cannot keep up pauses its transfer instead of holding the frame.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/async/Steps.h"
#include "engine/scene/Component.h"
#include "http/HttpClientFixture.h"

namespace {

using engine::HttpRequest;
using engine::HttpResult;
using testing_support::md5_of;
using testing_support::random_body;
using FrameContractTest = testing_support::HttpClientTest;

// A sink that takes bytes only while open, and notes when its transfer ended.
class GatedSink final : public engine::BodySink {
public:
    void write(const std::uint8_t* data, std::size_t size) override {
        if (!open) ++writes_while_closed;
        body.append(reinterpret_cast<const char*>(data), size);
    }
    void restart() override { body.clear(); }
    bool ready(std::size_t) const override {
        if (!open) ++refused;
        return open;
    }
    void end(long) override { ended = true; }
    bool drained() const override { return done_with_bytes; }
    void set_wake(std::function<void()> call) override { wake = std::move(call); }
    bool open = true;
    bool ended = false;
    bool done_with_bytes = true;
    int writes_while_closed = 0;
    mutable std::atomic<int> refused{0};  // bytes offered while closed
    std::string body;
    std::function<void()> wake;
};

TEST_F(FrameContractTest, ATransferRunsBetweenFramesAndCompletesInTheNextOne) {
    server.route("/quick", "quick answer");
    for (const bool with_sink : {false, true}) {
        auto sink = std::make_shared<GatedSink>();
        auto request = HttpRequest::get(server.url("/quick"));
        if (with_sink) request->set_body_sink(sink);
        http().send(request);
        EXPECT_FALSE(request->done()) << "never inside send";
        // No frame runs: only the client's wait between frames moves the transfer.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (http().transferring() > 0 && std::chrono::steady_clock::now() < deadline) http().wait(0.01);
        ASSERT_EQ(http().transferring(), 0u) << "the transfer needs no frame to run";
        EXPECT_FALSE(request->done()) << "completions wait for a frame";
        EXPECT_EQ(sink->ended, with_sink);
        m_engine->frame();
        ASSERT_TRUE(request->done()) << "delivered in the first frame after the transfer ended";
        EXPECT_EQ(request->result(), HttpResult::Success) << request->error();
        EXPECT_EQ(with_sink ? sink->body : request->text().value_or(""), "quick answer");
    }
}

// Requests one after the other, each sent by the step the previous answer resumed, noting the
// frames each was sent and answered in.
struct Chain : engine::Component {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> frames;
    engine::Steps run(std::string url, int count) {
        auto& eng = engine::Engine::current();
        for (int i = 0; i < count; ++i) {
            auto request = HttpRequest::get(url);
            const std::uint64_t sent = eng.clock().frame_count();
            eng.http().send(request);
            co_await engine::until_done(request);
            frames.emplace_back(sent, eng.clock().frame_count());
        }
    }
};

TEST_F(FrameContractTest, InThePacedLoopEachRequestOfAChainWaitsForAFrame) {
    server.route("/quick", "quick answer");
    m_engine.reset();
    engine::EngineOptions options;
    options.pacing = engine::Pacing::Paced;
    options.http = engine::make_curl_http_client({});
    m_engine = std::make_unique<engine::Engine>(std::move(options));
    // Long frames: each answer is in before the next frame is due even on a busy machine, so
    // only the loop decides when it is delivered.
    m_engine->app().set_target_frame_rate(20);
    m_engine->scene().load(nlohmann::json{{"objects", nlohmann::json::array()}});
    auto* chain = m_engine->scene().create_object("C")->add_component<Chain>();
    std::vector<std::uint64_t> delivered;
    http().add_finished_observer([&](const HttpRequest&) { delivered.push_back(m_engine->clock().frame_count()); });
    constexpr int kRequests = 3;
    m_engine->run([&] {
        if (m_engine->clock().frame_count() == 1) chain->start_steps(chain->run(server.url("/quick"), kRequests));
        return chain->frames.size() == kRequests || m_engine->clock().frame_count() > 200;
    });
    ASSERT_EQ(chain->frames.size(), static_cast<std::size_t>(kRequests));
    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i) {
        const auto [sent, answered] = chain->frames[i];
        EXPECT_GT(delivered[i], sent) << "an answer that came between frames is delivered in the next frame, not then";
        EXPECT_EQ(answered, delivered[i]) << "what awaited it goes on in the frame it was delivered in";
    }
}

TEST_F(FrameContractTest, ASinkThatCannotKeepUpPausesItsTransfer) {
    // Longer than the stall window on the engine's clock: time waiting on our own sink is not
    // the server's stall.
    auto time = std::make_shared<engine::ManualTimeSource>();
    start_engine({}, time);
    const std::string body = random_body(8 << 20, 9);
    server.route("/big", body);
    auto sink = std::make_shared<GatedSink>();
    sink->open = false;
    auto request = HttpRequest::get(server.url("/big"));
    request->set_body_sink(sink);
    http().send(request);
    // The engine's clock stands still until the first bytes wait on the sink: the stall window
    // counts from there, however long the connection took on this machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sink->refused == 0 && !request->done() && std::chrono::steady_clock::now() < deadline) {
        m_engine->frame();
        http().wait(0.005);
    }
    ASSERT_GT(sink->refused, 0) << request->error();
    for (int frame = 0; frame < 120; ++frame) {
        time->advance(0.5);
        m_engine->frame();
        http().wait(0.001);
    }
    EXPECT_FALSE(request->done()) << request->error();
    EXPECT_EQ(sink->writes_while_closed, 0);
    EXPECT_TRUE(sink->body.empty());
    ASSERT_TRUE(sink->wake) << "the sink was given a wake-up";
    sink->open = true;
    sink->wake();
    ASSERT_TRUE(finish(request));
    EXPECT_EQ(request->result(), HttpResult::Success) << request->error();
    EXPECT_EQ(md5_of(sink->body), md5_of(body));
}

TEST_F(FrameContractTest, ACompletionWaitsUntilItsSinkIsDrained) {
    server.route("/file", "file bytes");
    auto sink = std::make_shared<GatedSink>();
    sink->done_with_bytes = false;  // still writing in the background, say
    auto request = HttpRequest::get(server.url("/file"));
    request->set_body_sink(sink);
    http().send(request);
    for (int frame = 0; frame < 200 && !sink->ended; ++frame) {
        m_engine->frame();
        http().wait(0.005);
    }
    ASSERT_TRUE(sink->ended);
    for (int frame = 0; frame < 10; ++frame) m_engine->frame();
    EXPECT_FALSE(request->done()) << "completed before its sink was drained";
    sink->done_with_bytes = true;
    m_engine->frame();
    EXPECT_TRUE(request->done());
    EXPECT_EQ(request->result(), HttpResult::Success) << request->error();
}

}  // namespace
