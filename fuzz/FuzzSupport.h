#pragma once
// Shared by the fuzz targets: a log sink that keeps nothing (the code under test still builds
// every line), an HTTP client that answers from the input instead of the network, a reader
// over the input bytes, and a way to report a broken property as a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http/HttpClient.h"
#include "engine/log/Log.h"

namespace fuzz {

// A property of the code under test does not hold: libFuzzer keeps the input.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}

// Counts the bytes written, so every log line is still built and handed to a sink.
class DiscardSink : public engine::LogSink {
public:
    void write(engine::Severity, std::string_view text) override { m_bytes += text.size(); }

private:
    std::size_t m_bytes = 0;
};

inline void install_discard_sink() {
    static bool done = [] {
        engine::Log::add_sink(std::make_shared<DiscardSink>());
        return true;
    }();
    (void)done;
}

// Finishes every sent request on the next pump with what `answer` gives for its address.
class ScriptedHttp : public engine::HttpClient {
public:
    struct Answer {
        engine::HttpResult result = engine::HttpResult::ConnectionError;
        std::string body;
    };
    using Answerer = std::function<Answer(const engine::HttpRequest&)>;

    explicit ScriptedHttp(Answerer answerer) : m_answerer(std::move(answerer)) {}

    void send(std::shared_ptr<engine::HttpRequest> request) override {
        request->mark_sent();
        m_pending.push_back(std::move(request));
    }
    void pump() override {
        std::deque<std::shared_ptr<engine::HttpRequest>> batch;
        batch.swap(m_pending);
        for (auto& request : batch) {
            Answer answer = m_answerer(*request);
            auto& body = request->body_buffer();
            body.assign(answer.body.begin(), answer.body.end());
            bool ok = answer.result == engine::HttpResult::Success;
            request->finish(answer.result, ok ? 200 : 0, ok ? "" : "scripted failure");
            notify_finished(*request);
        }
    }
    std::size_t in_flight() const override { return m_pending.size(); }

private:
    Answerer m_answerer;
    std::deque<std::shared_ptr<engine::HttpRequest>> m_pending;
};

// Reads the input front to back; past the end every read gives zeros or empty text.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_at >= m_size; }
    std::size_t left() const { return m_size - m_at; }

    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint16_t u16() {
        std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }
    std::string bytes(std::size_t count) {
        if (count > left()) count = left();
        std::string out(reinterpret_cast<const char*>(m_data + m_at), count);
        m_at += count;
        return out;
    }
    std::string rest() { return bytes(left()); }
    // The text up to the next `separator` (consumed) or to the end.
    std::string until(char separator) {
        std::string out;
        while (m_at < m_size) {
            char c = static_cast<char>(m_data[m_at++]);
            if (c == separator) break;
            out.push_back(c);
        }
        return out;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// Parts of a text input separated by the ASCII record separator (0x1e).
inline constexpr char kPartSeparator = '\x1e';

}  // namespace fuzz
