#pragma once
// One HTTP GET and its state. Create it, optionally set one header and a time-out, send it with
// HttpClient::send (or Engine's http()), then await it in a step sequence or task:
//     auto request = HttpRequest::get(url);
//     engine::http().send(request);
//     co_await engine::until_done(request);
// Completion is delivered on a later frame pump, never inside send().
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/async/Scheduler.h"

namespace engine {

enum class HttpResult { InProgress, Success, ConnectionError, ProtocolError, DataProcessingError };

// "success", "connection_error", "protocol_error", "data_processing_error", "in_progress"
const char* http_result_name(HttpResult result);

// Where a body the sink keeps begins, and what the server said about it.
struct BodyStart {
    // The byte of the resource the body starts at: 0, or the start of an honoured Range.
    std::uint64_t offset = 0;
    // The response's validators, as the server sent them ("" when absent).
    std::string etag;
    std::string last_modified;
};

// Takes a body as it arrives instead of the request's byte buffer (a download that goes
// straight to a file). Every call comes on the thread that pumps the client, and none may
// block: a sink that cannot take more says so in ready(), and the client pauses the transfer
// until it can. An exception from write() or begin() aborts the transfer, which then fails
// with the exception's text.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual void write(const std::uint8_t* data, std::size_t size) = 0;
    // A new response begins (after a redirect or an interim answer): drop what was written.
    virtual void restart() = 0;
    // Whether write() can take `size` more bytes now. When it cannot, the transfer is paused
    // and the client asks again on later pumps, or when the sink calls its wake-up.
    virtual bool ready(std::size_t size) const {
        (void)size;
        return true;
    }
    // The body the sink keeps is about to begin (a final answer below 400; error answers go to
    // the request's bytes instead, so they never reach a file).
    virtual void begin(const BodyStart& start) { (void)start; }
    // The transfer ended, complete or not; `status` is the last answer's HTTP status (0: none).
    // No write() follows.
    virtual void end(long status) { (void)status; }
    // Everything written has been dealt with (hashed, written out). The request's completion
    // is delivered only once this holds, so whoever reads the sink then never waits on it.
    virtual bool drained() const { return true; }
    // A call-back the sink may make from any thread when it becomes ready or drained after
    // having said no, so that a client waiting between frames takes up the transfer at once.
    virtual void set_wake(std::function<void()> wake) { (void)wake; }
    // A sink that holds the first bytes of the resource from an earlier attempt asks for the
    // rest: the client sends a Range request from `offset`, conditional on `validator` (the
    // ETag or Last-Modified the server gave for them; empty: unconditional).
    struct Resume {
        std::uint64_t offset = 0;
        std::string validator;
    };
    virtual Resume resume() const { return {}; }
};

class HttpRequest {
public:
    static std::shared_ptr<HttpRequest> get(std::string url);

    const std::string& url() const { return m_url; }

    // One request header ("Content-Type", "application/x-www-form-urlencoded"); FormatError for
    // a name that is empty or holds ':', a blank or a line break, or a value with a line break.
    void set_header(std::string name, std::string value);
    const std::optional<std::pair<std::string, std::string>>& header() const { return m_header; }

    // The whole request, in seconds; 0 (the default) means no time-out.
    void set_timeout(double seconds) { m_timeout = seconds; }
    double timeout() const { return m_timeout; }
    // Connecting, in seconds; 0 takes the client's default.
    void set_connect_timeout(double seconds) { m_connect_timeout = seconds; }
    double connect_timeout() const { return m_connect_timeout; }
    // The stall watchdog: fewer than `min_bytes` received over `window_seconds` ends the request
    // as a connection error. 0 for either takes the client's default.
    void set_stall_limit(std::uint64_t min_bytes, double window_seconds) {
        m_stall_bytes = min_bytes;
        m_stall_window = window_seconds;
    }
    std::uint64_t stall_bytes() const { return m_stall_bytes; }
    double stall_window() const { return m_stall_window; }
    // A body kept in memory may not grow past this many bytes (0: no cap): a larger one fails
    // the request as a data-processing error, and nothing of it is kept.
    void set_max_body_bytes(std::uint64_t bytes) { m_max_body_bytes = bytes; }
    std::uint64_t max_body_bytes() const { return m_max_body_bytes; }

    // Asks the client to compute the body's MD5 while the bytes arrive, so a large download is
    // not read a second time to check it. Set before send.
    void set_digest_md5(bool on) { m_digest_md5 = on; }
    bool digest_md5() const { return m_digest_md5; }
    // The body's MD5 as 32 lower-case hex digits after a successful finish; empty when it was
    // not asked for, the request failed, or the client could not compute it (hash bytes() then).
    const std::string& md5_hex() const { return m_md5_hex; }

    // Sends the body to `sink` instead of bytes(), which then stays empty (an answer of 400
    // or more still goes to bytes(), up to 64 KiB). Set before send.
    void set_body_sink(std::shared_ptr<BodySink> sink) { m_sink = std::move(sink); }
    const std::shared_ptr<BodySink>& body_sink() const { return m_sink; }

    // Asks for the body from byte `offset` on (a Range request; a sink's resume() does the
    // same). With a `validator` (an ETag or a Last-Modified date as the server gave it) the
    // request is conditional: a server whose resource changed answers whole (200). An answer
    // of 206 must continue exactly at `offset` (its Content-Range), or the request fails as a
    // data-processing error. Only for http and https; a local file is always read whole.
    void set_range_from(std::uint64_t offset, std::string validator = {}) {
        m_range_from = offset;
        m_range_validator = std::move(validator);
    }
    std::uint64_t range_from() const { return m_range_from; }
    const std::string& range_validator() const { return m_range_validator; }
    // After the request finished: whether the body continues at range_from() (a 206), and the
    // validators of the answer ("" when absent).
    bool partial() const { return m_partial; }
    const std::string& etag() const { return m_etag; }
    const std::string& last_modified() const { return m_last_modified; }

    bool done() const { return m_done; }
    HttpResult result() const { return m_result; }
    // Non-empty exactly when the request failed.
    const std::string& error() const { return m_error; }
    long status() const { return m_status; }

    const std::vector<std::uint8_t>& bytes() const { return m_body; }
    std::vector<std::uint8_t> take_bytes() { return std::move(m_body); }
    // The body as text; absent when the request has no body (failed or empty).
    std::optional<std::string> text() const;
    // The address the body finally came from (after redirects).
    const std::string& effective_url() const { return m_effective_url; }

    // Called by the client that runs the request.
    void finish(HttpResult result, long status, std::string error);
    std::vector<std::uint8_t>& body_buffer() { return m_body; }
    void set_effective_url(std::string url) { m_effective_url = std::move(url); }
    // The streamed digest of the body; finish() drops it unless the request succeeded.
    void set_md5_hex(std::string hex) { m_md5_hex = std::move(hex); }
    bool sent() const { return m_sent; }
    void mark_sent() { m_sent = true; }
    void set_response_info(bool partial, std::string etag, std::string last_modified) {
        m_partial = partial;
        m_etag = std::move(etag);
        m_last_modified = std::move(last_modified);
    }

    explicit HttpRequest(std::string url) : m_url(std::move(url)), m_effective_url(m_url) {}

private:
    std::string m_url;
    std::optional<std::pair<std::string, std::string>> m_header;
    double m_timeout = 0;
    double m_connect_timeout = 0;
    std::uint64_t m_stall_bytes = 0;
    double m_stall_window = 0;
    std::uint64_t m_max_body_bytes = 0;
    bool m_digest_md5 = false;
    std::shared_ptr<BodySink> m_sink;
    std::uint64_t m_range_from = 0;
    std::string m_range_validator;
    bool m_partial = false;
    std::string m_etag;
    std::string m_last_modified;
    bool m_done = false;
    bool m_sent = false;
    HttpResult m_result = HttpResult::InProgress;
    std::string m_error;
    long m_status = 0;
    std::vector<std::uint8_t> m_body;
    std::string m_effective_url;
    std::string m_md5_hex;
};

// Resumes the awaiting step sequence or task once the request is done.
detail::WaitCondition until_done(std::shared_ptr<HttpRequest> request);

}  // namespace engine
