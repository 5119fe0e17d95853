// The client's limits against servers that misbehave on purpose: handshakes that never end,
// answers that stop or trickle, bodies over their cap, bytes past the announced length.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "http/HttpClientFixture.h"
#include "http/RawHttpServer.h"

namespace {

using engine::HttpRequest;
using engine::HttpResult;
using testing_support::raw_answer;
using testing_support::RawHttpServer;
using HttpLimitsTest = testing_support::HttpClientTest;

// Counts what arrives, to tell when the client has read what the server sent.
class CountingSink final : public engine::BodySink {
public:
    void write(const std::uint8_t*, std::size_t size) override { bytes += size; }
    void restart() override { bytes = 0; }
    std::size_t bytes = 0;
};

TEST_F(HttpLimitsTest, ConnectTimeOutEndsAHandshakeThatNeverCompletes) {
    // The server accepts and says nothing: a TLS handshake never completes, so the connection
    // is never made. Once through the request's own limit, once through the client's default.
    RawHttpServer silent([](RawHttpServer::Connection& connection, int) { connection.hold(); });
    const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
    for (const bool own_limit : {true, false}) {
        engine::CurlHttpOptions options;
        if (!own_limit) options.connect_timeout_seconds = 0.2;
        start_engine(options);
        auto request = HttpRequest::get(url);
        if (own_limit) request->set_connect_timeout(0.2);
        http().send(request);
        ASSERT_TRUE(finish(request));
        expect_failed_without_body(*request, HttpResult::ConnectionError);
        EXPECT_NE(request->error().find("timeout"), std::string::npos) << request->error();
        EXPECT_NE(request->error().find(url), std::string::npos) << request->error();
    }
    m_engine.reset();
}

class StallTest : public HttpLimitsTest {
protected:
    StallTest() {
        engine::CurlHttpOptions options;  // the defaults: 1024 bytes in 30 s
        start_engine(options, time);
    }
    // One second of the engine's clock, then a few frames for what the server sent to arrive.
    void second() {
        time->advance(1.0);
        settle();
    }
    void settle() {
        for (int i = 0; i < 3; ++i) {
            m_engine->frame();
            http().wait(0.002);
        }
    }
    std::shared_ptr<engine::ManualTimeSource> time = std::make_shared<engine::ManualTimeSource>();
};

TEST_F(StallTest, ATransferThatStopsEndsAfterTheWindowNamingTheAddress) {
    struct Case {
        const char* what;
        RawHttpServer::Script script;
    };
    const std::vector<Case> cases = {
        {"no answer", [](RawHttpServer::Connection& c, int) { c.read_request(), c.hold(); }},
        {"body shorter than its Content-Length, connection kept open",
         [](RawHttpServer::Connection& c, int) {
             c.read_request();
             c.write(raw_answer(1000, std::string(100, 'b')));
             c.hold();
         }},
    };
    for (const auto& c : cases) {
        RawHttpServer server_of_case(c.script);
        auto request = HttpRequest::get("http://user:secret@127.0.0.1:" + std::to_string(server_of_case.port()) + "/s");
        http().send(request);
        for (int s = 0; s < 29; ++s) second();
        EXPECT_FALSE(request->done()) << c.what << ": ended before the window was over";
        for (int s = 0; s < 2 && !request->done(); ++s) second();
        ASSERT_TRUE(request->done()) << c.what;
        expect_failed_without_body(*request, HttpResult::ConnectionError);
        EXPECT_EQ(request->error(), "Transfer stalled: fewer than 1024 bytes in 30 s from http://***@127.0.0.1:" +
                                        std::to_string(server_of_case.port()) + "/s")
            << c.what;
    }
}

TEST_F(StallTest, ATransferThatTricklesAboveTheMinimumGoesOn) {
    std::mutex mutex;
    std::condition_variable changed;
    int released = 0;
    bool closing = false;
    RawHttpServer trickle([&](RawHttpServer::Connection& c, int) {
        c.read_request();
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        for (int sent = 0;; ++sent) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return closing || released > sent; });
            if (closing) return;
            lock.unlock();
            c.write(std::string(600, 't'));
        }
    });
    auto sink = std::make_shared<CountingSink>();
    auto request = HttpRequest::get(trickle.url("/t"));
    request->set_body_sink(sink);
    http().send(request);
    // 600 bytes every 10 s: 1800 in any 30 s.
    for (int s = 1; s <= 90; ++s) {
        time->advance(1.0);
        if (s % 10 == 0) {
            std::lock_guard lock(mutex);
            ++released;
            changed.notify_all();
        }
        // The released bytes are awaited (bounded at about two minutes: only a hang takes that long).
        for (int i = 0; i < 20000 && sink->bytes < static_cast<std::size_t>(released) * 600; ++i) settle();
        ASSERT_EQ(sink->bytes, static_cast<std::size_t>(released) * 600) << "at " << s << " s";
        settle();
    }
    EXPECT_FALSE(request->done()) << request->error();
    // Then it stops: the watchdog ends it a window after the last bytes.
    for (int s = 0; s < 32 && !request->done(); ++s) second();
    EXPECT_EQ(request->result(), HttpResult::ConnectionError);
    {
        std::lock_guard lock(mutex);
        closing = true;
        changed.notify_all();
    }
}

TEST_F(HttpLimitsTest, ABodyOverItsCapFailsAndIsNotKept) {
    // A declared length over the cap is refused before the body comes: that server announces
    // 100 MB and then sends nothing, keeping the connection open.
    struct Case {
        const char* what;
        std::string answer;
        bool hold;
        HttpResult result;
    };
    const std::string undeclared = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    const std::vector<Case> cases = {
        {"declared over the cap", raw_answer(100000000, ""), true, HttpResult::DataProcessingError},
        {"undeclared, grows past the cap", undeclared + std::string(1001, 'u'), false, HttpResult::DataProcessingError},
        {"declared, exactly the cap", raw_answer(1000, std::string(1000, 'd')), false, HttpResult::Success},
        {"undeclared, under the cap", undeclared + std::string(999, 'u'), false, HttpResult::Success},
    };
    for (const auto& c : cases) {
        RawHttpServer raw([&c](RawHttpServer::Connection& connection, int) {
            connection.read_request();
            connection.write(c.answer);
            if (c.hold) connection.hold();
        });
        auto request = HttpRequest::get(raw.url("/capped"));
        request->set_max_body_bytes(1000);
        http().send(request);
        ASSERT_TRUE(finish(request)) << c.what;
        if (c.result == HttpResult::Success) {
            EXPECT_EQ(request->result(), HttpResult::Success) << c.what << ": " << request->error();
            EXPECT_EQ(request->bytes().size(), c.answer.size() - c.answer.find("\r\n\r\n") - 4) << c.what;
            continue;
        }
        expect_failed_without_body(*request, c.result);
        EXPECT_NE(request->error().find("over the limit of 1000 bytes: " + raw.url("/capped")), std::string::npos)
            << c.what << ": " << request->error();
    }
}

TEST_F(HttpLimitsTest, BytesPastTheAnnouncedLengthDoNotSpoilTheNextRequest) {
    // The extra bytes come with the body, or a moment later, when the client may already have
    // sent its next request on the kept-alive connection.
    for (const int late_ms : {0, 30}) {
        RawHttpServer raw([late_ms](RawHttpServer::Connection& c, int index) {
            for (int answered = 0; c.read_request(); ++answered) {
                if (index > 0 || answered > 0) {
                    c.write(raw_answer(4, "next"));
                    continue;
                }
                c.write(raw_answer(10, "0123456789"));
                if (late_ms > 0) ::usleep(late_ms * 1000);
                c.write("EXTRA BYTES");
            }
        });
        auto first = fetch(raw.url("/first"));
        EXPECT_EQ(first->text(), "0123456789") << late_ms;
        auto next = fetch(raw.url("/next"));
        EXPECT_EQ(next->result(), HttpResult::Success) << late_ms << " ms: " << next->error();
        EXPECT_EQ(next->text(), "next") << late_ms;
        EXPECT_EQ(raw.connections(), 2) << late_ms;
        m_engine.reset();
        start_engine({});
    }
}

}  // namespace
