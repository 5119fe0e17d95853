#pragma once
// An engine with a real libcurl client and a test server on 127.0.0.1; frames are run until a
// request is done, bounded in wall time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "engine/core/Engine.h"
#include "engine/fs/Files.h"
#include "engine/http/CurlHttpClient.h"
#include "engine/http/HttpRequest.h"
#include "engine/log/Log.h"
#include "support/EngineFixture.h"
#include "support/TestHttpServer.h"
#include "support/TestPaths.h"

namespace testing_support {

// `size` bytes that no compression or pattern can shortcut.
inline std::string random_body(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string body(size, '\0');
    for (auto& c : body) c = static_cast<char>(random());
    return body;
}

inline std::string md5_of(const std::string& text) {
    return engine::files::to_hex_lower(engine::files::md5_bytes(text.data(), text.size()));
}

class HttpClientTest : public SystemTest {
protected:
    HttpClientTest() { start_engine({}); }
    ~HttpClientTest() override {
        // While the engine still runs, as in EngineTest.
        ResetProcessStateForTests();
        m_engine.reset();
    }

    // `time`, when given, drives both the engine and the client's stall watchdog.
    void start_engine(engine::CurlHttpOptions options, std::shared_ptr<engine::ManualTimeSource> time = nullptr) {
        m_engine.reset();
        engine::EngineOptions engine_options;
        engine_options.pacing = engine::Pacing::Unpaced;
        engine_options.time_source = time;
        options.time_source = time;
        engine_options.http = engine::make_curl_http_client(std::move(options));
        m_engine = std::make_unique<engine::Engine>(std::move(engine_options));
    }

    // An unpaced engine on the steady clock with `client` as its HTTP client.
    void start_engine_with(std::unique_ptr<engine::HttpClient> client) {
        m_engine.reset();
        engine::EngineOptions engine_options;
        engine_options.pacing = engine::Pacing::Unpaced;
        engine_options.http = std::move(client);
        m_engine = std::make_unique<engine::Engine>(std::move(engine_options));
    }

    engine::HttpClient& http() { return m_engine->http(); }

    std::shared_ptr<engine::HttpRequest> send(const std::string& url, double timeout = 0) {
        auto request = engine::HttpRequest::get(url);
        request->set_timeout(timeout);
        http().send(request);
        return request;
    }

    // Runs frames until the request is done, for at most 60 s of wall time (only a hang).
    bool finish(const std::shared_ptr<engine::HttpRequest>& request) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!request->done() && std::chrono::steady_clock::now() < deadline) {
            m_engine->frame();
            http().wait(0.01);
        }
        return request->done();
    }

    std::shared_ptr<engine::HttpRequest> fetch(const std::string& url, double timeout = 0) {
        auto request = send(url, timeout);
        EXPECT_TRUE(finish(request)) << url;
        return request;
    }

    static void expect_failed_without_body(const engine::HttpRequest& request, engine::HttpResult kind) {
        EXPECT_EQ(request.result(), kind) << request.url() << ": " << request.error();
        EXPECT_FALSE(request.error().empty()) << request.url();
        EXPECT_TRUE(request.bytes().empty()) << request.url();
        EXPECT_FALSE(request.text()) << request.url();
    }

    // Declared first: it outlives the engine and the client's kept-alive connections.
    testing_support::TestHttpServer server;
    testing_support::TempDir dir;
    engine::ScopedCapture log;
    std::unique_ptr<engine::Engine> m_engine;
};

}  // namespace testing_support
