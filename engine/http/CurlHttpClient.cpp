#include "engine/http/CurlHttpClient.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/http/CurlHttpLibrary.h"
#include "engine/http/UrlEncoding.h"
#include "engine/log/Log.h"

namespace engine {

namespace {

// A declared Content-Length above this is not trusted for reserving memory up front; the body
// still arrives, growing as it comes.
constexpr curl_off_t kMaxReserve = curl_off_t{4} << 30;

void init_curl_once() {
    // curl_global_init is not thread-safe; a function-local static makes it run exactly once.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) throw IoError(std::string("libcurl initialisation failed: ") + curl_easy_strerror(code));
}

const char* reason_phrase(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

std::string trim_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    return std::string(line);
}

// "HTTP/1.1 404 Not Found" as the server sent it; HTTP/2 has no reason phrase, so one is added.
std::string status_text(const std::string& status_line, long status) {
    std::string text = status_line.empty() ? "HTTP " + std::to_string(status) : status_line;
    const std::string code = std::to_string(status);
    if (text.size() >= code.size() && text.compare(text.size() - code.size(), code.size(), code) == 0) {
        const char* reason = reason_phrase(status);
        if (*reason) text += std::string(" ") + reason;
    }
    return text;
}

bool is_data_processing_error(CURLcode code) {
    switch (code) {
        case CURLE_PARTIAL_FILE:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_WRITE_ERROR:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_OUT_OF_MEMORY:
            return true;
        default:
            return false;
    }
}

// A digest ready for a new body, or none when OpenSSL cannot give one (the request then
// finishes without a digest and its reader hashes the bytes itself).
std::unique_ptr<files::Md5Stream> start_digest() {
    try {
        return std::make_unique<files::Md5Stream>();
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::string finish_digest(files::Md5Stream& digest) {
    try {
        return digest.finish_hex();
    } catch (const std::exception&) {
        return {};
    }
}

// The status code of a status line ("HTTP/1.1 206 Partial Content" -> 206), 0 when there is none.
long status_of(const std::string& status_line) {
    const auto space = status_line.find(' ');
    if (space == std::string::npos) return 0;
    long status = 0;
    for (std::size_t i = space + 1; i < status_line.size() && std::isdigit(static_cast<unsigned char>(status_line[i]));
         ++i)
        status = status * 10 + (status_line[i] - '0');
    return status;
}

// Bytes of an error answer kept for a request whose body goes to a sink: enough to read why.
constexpr std::size_t kErrorBodyKept = 64 * 1024;
// Body bytes one transfer takes in one step of the multi handle; past them it is paused until
// the next step, so one fast transfer never fills a frame with copying.
constexpr std::size_t kStepBudget = 256 << 10;
// Between frames no step starts later than this before the frame is due.
constexpr std::chrono::microseconds kMaxStepCost{3000};

// What the next step may take: the longest step of the last two windows of 32 ms, so a run
// of cheap steps (a few header bytes) does not hide the cost of the next full one. Bounded, so
// one step held up by the machine does not keep the next ones from starting.
class StepCost {
public:
    std::chrono::microseconds estimate() const { return std::min(std::max(m_current, m_previous), kMaxStepCost); }
    void add(std::chrono::steady_clock::time_point now, std::chrono::microseconds cost) {
        if (now - m_window_start >= kWindow) {
            m_previous = now - m_window_start >= 2 * kWindow ? std::chrono::microseconds{0} : m_current;
            m_current = std::chrono::microseconds{0};
            m_window_start = now;
        }
        m_current = std::max(m_current, cost);
    }

private:
    static constexpr std::chrono::milliseconds kWindow{32};
    std::chrono::steady_clock::time_point m_window_start{};
    std::chrono::microseconds m_current{500};
    std::chrono::microseconds m_previous{0};
};

// Owners of libcurl's easy handles and header lists: whatever path a transfer takes, they
// are freed once.
struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// One more line at the end of a header list; on a failed allocation the list stays as it was.
void append_header(HeaderList& list, const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
        (void)list.release();  // the same list, or a new one when it was empty
        list.reset(grown);
    }
}

// A wake-up for the client's wait that a sink may keep and call from any thread, also after
// the client is gone.
struct Waker {
    std::mutex mutex;
    CURLM* multi = nullptr;
    void wake() {
        std::lock_guard lock(mutex);
        if (multi) curl_multi_wakeup(multi);
    }
};

struct Transfer {
    std::shared_ptr<HttpRequest> request;
    std::shared_ptr<BodySink> sink;
    EasyHandle easy;
    HeaderList headers;
    std::string address;
    bool local = false;  // file://: read in one go, cannot be paused, never ranged
    // The current answer: status, validators, and whether its body has been set up.
    std::string status_line;
    long status = 0;
    std::string etag;
    std::string last_modified;
    std::string content_range;
    bool body_begun = false;
    bool error_body = false;  // an answer of 400 or more for a sink: kept in the request's bytes
    bool partial = false;
    std::uint64_t range_from = 0;
    std::string write_failure;
    bool reserved = false;
    // Body bytes of the current response, wherever they went.
    curl_off_t received = 0;
    // Header and body bytes of every response so far, and the stall watchdog's samples of it:
    // (time, bytes by then), the oldest at or before the start of the window.
    std::uint64_t transferred = 0;
    std::deque<std::pair<double, std::uint64_t>> progress;
    std::uint64_t stall_bytes = 0;
    double stall_seconds = 0;
    // Paused because the sink cannot take more, or because this step's budget is spent.
    bool paused_for_sink = false;
    bool paused_for_budget = false;
    std::size_t step_bytes = 0;
    // Sent once more on a fresh connection after a reused one answered with garbage.
    bool retried_fresh = false;
    // To an origin spoken to in HTTP/2 without negotiating (empty: none), and whether this
    // transfer opens the connection.
    std::string prior_knowledge_origin;
    bool opens_prior_knowledge = false;
    // The running MD5 of the body received so far, when the request asked for one.
    std::unique_ptr<files::Md5Stream> digest;
    char error[CURL_ERROR_SIZE] = {};

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool paused() const { return paused_for_sink || paused_for_budget; }
    // A new answer begins (after a redirect or an interim answer): only the last one counts.
    void new_answer() {
        request->body_buffer().clear();
        etag.clear();
        last_modified.clear();
        content_range.clear();
        body_begun = false;
        error_body = false;
        partial = false;
        reserved = false;
        received = 0;
        if (request->digest_md5()) digest = start_digest();
    }
};

// Reserves the body once per response from its declared length, so a large file is received
// into one buffer without being moved while it grows.
void reserve_declared(Transfer& transfer) {
    transfer.reserved = true;
    curl_off_t declared = -1;
    if (curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK) return;
    if (declared <= 0 || declared > kMaxReserve) return;
    const std::uint64_t cap = transfer.request->max_body_bytes();
    if (cap > 0 && static_cast<std::uint64_t>(declared) > cap) return;
    auto& body = transfer.request->body_buffer();
    try {
        body.reserve(static_cast<std::size_t>(declared));
    } catch (const std::exception&) {
        // Not enough memory for the declared length at once: grow as the bytes arrive.
    }
}

// A body kept in memory may not grow past the request's cap; a declared length over it is
// refused before any of the body is kept.
bool within_body_cap(Transfer& transfer, std::size_t adding) {
    const std::uint64_t cap = transfer.request->max_body_bytes();
    if (cap == 0 || transfer.sink) return true;
    curl_off_t declared = -1;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    const std::uint64_t size = transfer.request->body_buffer().size() + adding;
    if (declared > 0 && static_cast<std::uint64_t>(declared) > cap) {
        transfer.write_failure = "Body of " + std::to_string(declared) + " bytes is over the limit of " +
                                 std::to_string(cap) + " bytes: " + redact_address(transfer.request->url());
        return false;
    }
    if (size > cap) {
        transfer.write_failure =
            "Body is over the limit of " + std::to_string(cap) + " bytes: " + redact_address(transfer.request->url());
        return false;
    }
    return true;
}

// The first byte of a Content-Range ("bytes 100-199/200" -> 100), or -1.
std::int64_t content_range_start(std::string_view value) {
    if (!value.starts_with("bytes ")) return -1;
    value.remove_prefix(6);
    std::int64_t start = 0;
    std::size_t digits = 0;
    for (; digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits])); ++digits) {
        if (start > (INT64_MAX - 9) / 10) return -1;
        start = start * 10 + (value[digits] - '0');
    }
    if (digits == 0 || digits >= value.size() || value[digits] != '-') return -1;
    return start;
}

// Sets the sink up for the answer whose body is about to come, once per answer: where the body
// starts (an honoured Range continues at its offset, anything else is the whole resource), or
// that it is an error answer, which stays out of the sink.
bool begin_body(Transfer& transfer) {
    if (transfer.body_begun) return true;
    transfer.body_begun = true;
    if (!transfer.sink) return true;
    if (transfer.status >= 400) {
        transfer.error_body = true;
        return true;
    }
    BodyStart start;
    start.etag = transfer.etag;
    start.last_modified = transfer.last_modified;
    if (transfer.status == 206) {
        const std::int64_t first = content_range_start(transfer.content_range);
        if (transfer.range_from == 0 || first != static_cast<std::int64_t>(transfer.range_from)) {
            // The server's header is described, not quoted.
            const std::string starting =
                first < 0 ? "without a readable start" : "starting at byte " + std::to_string(first);
            transfer.write_failure = "Partial answer " + starting + " does not continue at byte " +
                                     std::to_string(transfer.range_from) + ": " +
                                     redact_address(transfer.request->url());
            return false;
        }
        start.offset = transfer.range_from;
        transfer.partial = true;
    }
    try {
        transfer.sink->begin(start);
    } catch (const std::exception& error) {
        transfer.write_failure = std::string("Cannot store the received body: ") + error.what();
        return false;
    }
    return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!begin_body(transfer)) return 0;  // aborts with CURLE_WRITE_ERROR
    try {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        const bool to_sink = transfer.sink && !transfer.error_body;
        if (!transfer.local) {
            // Nothing is taken when pausing: libcurl hands the same bytes again on resuming.
            if (transfer.step_bytes >= kStepBudget) {
                transfer.paused_for_budget = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            if (to_sink && !transfer.sink->ready(length)) {
                transfer.paused_for_sink = true;
                return CURL_WRITEFUNC_PAUSE;
            }
        }
        transfer.transferred += length;
        transfer.step_bytes += length;
        if (to_sink) {
            transfer.sink->write(bytes, length);
        } else if (transfer.error_body) {
            auto& body = transfer.request->body_buffer();
            const std::size_t keep = std::min(length, kErrorBodyKept - std::min(kErrorBodyKept, body.size()));
            body.insert(body.end(), bytes, bytes + keep);
        } else {
            if (!within_body_cap(transfer, length)) return 0;
            if (!transfer.reserved) reserve_declared(transfer);
            auto& body = transfer.request->body_buffer();
            body.insert(body.end(), bytes, bytes + length);
        }
        transfer.received += static_cast<curl_off_t>(length);
        // Hashed while the chunk is still in the cache; a context that fails is dropped, and
        // the body is then checked the slow way.
        if (transfer.digest) {
            try {
                transfer.digest->update(data, length);
            } catch (const std::exception&) {
                transfer.digest.reset();
            }
        }
        return length;
    } catch (const std::exception& error) {
        transfer.write_failure = std::string("Cannot store the received body: ") + error.what();
        return 0;  // a short count makes libcurl abort the transfer with CURLE_WRITE_ERROR
    }
}

// The value of a header line when its name is `name` (any case), else nothing.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        strncasecmp(line.data(), name.data(), name.size()) != 0)
        return std::nullopt;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return trim_line(value);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.transferred += length;
    std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") {
        // The end of an answer's headers. A final answer that announces a body over the cap is
        // refused before the body comes; the sink learns where the body starts.
        const bool final = transfer.status >= 200 && (transfer.status < 300 || transfer.status >= 400);
        if (final && (!within_body_cap(transfer, 0) || !begin_body(transfer))) return 0;
        return length;
    }
    if (line.starts_with("HTTP/")) {
        transfer.status_line = trim_line(line);
        transfer.status = status_of(transfer.status_line);
        const bool dropped_bytes = transfer.received > 0;
        transfer.new_answer();
        if (transfer.sink && dropped_bytes) {
            try {
                transfer.sink->restart();
            } catch (const std::exception& error) {
                transfer.write_failure = std::string("Cannot store the received body: ") + error.what();
                return 0;  // aborts the transfer
            }
        }
        return length;
    }
    if (auto value = header_value(line, "ETag")) transfer.etag = std::move(*value);
    else if (auto modified = header_value(line, "Last-Modified")) transfer.last_modified = std::move(*modified);
    else if (auto range = header_value(line, "Content-Range")) transfer.content_range = std::move(*range);
    return length;
}

// The address handed to libcurl, or nothing when the text names no scheme and no local path
// (libcurl would guess "http://" and look the text up as a host name).
std::optional<std::string> curl_address(const std::string& url) {
    const auto separator = url.find("://");
    const std::string_view scheme = std::string_view(url).substr(0, separator == std::string::npos ? 0 : separator);
    const bool has_scheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                            std::all_of(scheme.begin(), scheme.end(), [](char c) {
                                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                            });
    if (has_scheme) return encode_url(url);
    if (url.starts_with("/")) return "file://" + encode_url(url);
    return std::nullopt;
}

// The folder a "file://" address names, if it names one: libcurl would "read" it as an empty
// file and report success.
std::optional<std::string> local_folder(const std::string& address) {
    std::optional<std::string> folder;
    if (strncasecmp(address.c_str(), "file:", 5) != 0) return folder;
    CURLU* url = curl_url();
    if (!url) return folder;
    char* scheme = nullptr;
    char* path = nullptr;
    if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && strcasecmp(scheme, "file") == 0 &&
        curl_url_get(url, CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK) {
        std::error_code ignored;
        if (std::filesystem::is_directory(path, ignored)) folder = path;
    }
    curl_free(scheme);
    curl_free(path);
    curl_url_cleanup(url);
    return folder;
}

// Kept connections beyond the per-host limit: the game server's and another host's.
constexpr std::size_t kSpareConnections = 4;

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(CurlHttpOptions options)
        : m_options(std::move(options)),
          m_time(m_options.time_source ? m_options.time_source : std::make_shared<SteadyTimeSource>()),
          m_waker(std::make_shared<Waker>()) {
        init_curl_once();
        m_multi = curl_multi_init();
        if (!m_multi) throw IoError("cannot create a libcurl multi handle");
        // Transfers to a server that speaks HTTP/2 share its connection as streams.
        curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        m_waker->multi = m_multi;
    }

    ~CurlHttpClient() override {
        {
            // Sinks may still hold the wake-up; from now on it does nothing.
            std::lock_guard lock(m_waker->mutex);
            m_waker->multi = nullptr;
        }
        // Requests still running stay unfinished; nothing will pump them again.
        for (auto& [easy, transfer] : m_active) curl_multi_remove_handle(m_multi, easy);
        m_active.clear();
        m_unstarted.clear();
        m_idle.clear();
        curl_multi_cleanup(m_multi);
    }

    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    void send(std::shared_ptr<HttpRequest> request) override {
        if (!request) throw NullReferenceError("HttpClient::send: no request");
        check_thread("send");
        if (request->sent()) throw std::logic_error("HTTP request sent twice: " + request->url());
        request->mark_sent();
        // Under a hold its transfer is set up with the release: in the paced loop that is after
        // the frame, in the time the frame leaves the transfers. Even a request that fails at
        // once only finishes on the next pump.
        if (m_holds > 0) {
            m_unstarted.push_back(std::move(request));
            return;
        }
        if (start(std::move(request))) step();
    }

    void hold_starts() override {
        check_thread("hold_starts");
        ++m_holds;
    }

    void release_starts(HeldStart when) override {
        check_thread("release_starts");
        if (m_holds == 0) throw std::logic_error("HttpClient::release_starts without a hold");
        if (--m_holds > 0 || m_unstarted.empty() || when == HeldStart::InRunUntil) return;
        if (start_unstarted()) step();
    }

    void pump() override {
        check_thread("pump");
        // Right after run_until the transfers have just been stepped: this frame only delivers,
        // unless it follows a frame that left no time to start what it sent.
        const bool started = start_unstarted();
        const bool ran_until = std::exchange(m_ran_until, false);
        if (!m_active.empty() && (started || !ran_until)) step();
        watch_stalls();
        deliver();
    }

    void use_http2_prior_knowledge(const std::string& origin) override {
        check_thread("use_http2_prior_knowledge");
        const std::string normalized = origin_of(origin);
        if (normalized.starts_with("http://")) m_prior_knowledge.try_emplace(normalized, Link::Closed);
    }

    void limit_connections_per_host(std::size_t count) override {
        check_thread("limit_connections_per_host");
        curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(count));
        // The cache would otherwise shrink with the transfers added at a moment and close kept
        // connections that the next transfers then open again.
        curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, static_cast<long>(count + kSpareConnections));
    }

    void start_pending() override {
        check_thread("start_pending");
        start_unstarted();
        if (!m_active.empty()) step();
    }

    void wait(double max_seconds) override {
        check_thread("wait");
        if (start_unstarted()) step();
        if (deliverable()) return;
        const double ms = std::clamp(max_seconds * 1000.0, 0.0, static_cast<double>(INT_MAX));
        // A transfer paused at its step's budget has bytes waiting and no socket to poll.
        if (!budget_spent()) curl_multi_poll(m_multi, nullptr, 0, static_cast<int>(ms), nullptr);
        if (!m_active.empty()) step();
    }

    void run_until(std::chrono::steady_clock::time_point deadline) override {
        check_thread("run_until");
        using namespace std::chrono;
        // What the frame sent is set up first and stepped at once; so is a transfer paused at
        // its step's budget, whose socket is not polled.
        bool more = start_unstarted();
        more = budget_spent() || more;
        bool stepped = false;
        for (;;) {
            // A step that would end past the deadline is left to the next frame's pump.
            const auto last_start = deadline - m_step_cost.estimate();
            auto now = steady_clock::now();
            if (now >= last_start) break;
            if (!more) {
                // Less than a millisecond is not worth a poll (it would spin).
                const auto ms = duration_cast<milliseconds>(last_start - now).count();
                if (ms <= 0) break;
                curl_multi_poll(m_multi, nullptr, 0, static_cast<int>(std::min<long long>(ms, INT_MAX)), nullptr);
                now = steady_clock::now();
                if (now >= last_start) break;
            }
            if (m_active.empty()) continue;
            more = step();
            stepped = true;
            const auto end = steady_clock::now();
            m_step_cost.add(end, duration_cast<microseconds>(end - now));
        }
        // What is left is shorter than a step or a poll.
        std::this_thread::sleep_until(deadline);
        // Only a gap that stepped spares the next pump its step: a frame that leaves no time
        // between frames still moves its transfers in the pump.
        m_ran_until = stepped;
    }

    std::size_t in_flight() const override { return m_unstarted.size() + m_active.size() + m_finished.size(); }

    std::size_t transferring() const override {
        std::size_t undrained = 0;
        for (const auto& completion : m_finished) undrained += completion.sink && !completion.sink->drained() ? 1 : 0;
        return m_unstarted.size() + m_active.size() + undrained;
    }

private:
    struct Completion {
        std::shared_ptr<HttpRequest> request;
        HttpResult result;
        long status;
        std::string error;
        std::string md5_hex;
        std::shared_ptr<BodySink> sink;
        bool partial = false;
        std::string etag;
        std::string last_modified;
    };

    void check_thread(const char* call) const {
        if (std::this_thread::get_id() != m_thread)
            throw std::logic_error(std::string("HttpClient::") + call + " called off the thread that owns the client");
    }

    // One step of the multi handle: resume what may go on, move every transfer forward, and
    // keep what ended for the next pump. True when a transfer stopped at its budget, with
    // more to take at once.
    bool step() {
        resume_paused();
        int running = 0;
        const CURLMcode code = curl_multi_perform(m_multi, &running);
        if (code != CURLM_OK) Log::warning(std::string("HTTP: ") + curl_multi_strerror(code));
        collect_finished();
        return budget_spent();
    }

    bool budget_spent() const {
        for (const auto& [easy, transfer] : m_active)
            if (transfer->paused_for_budget) return true;
        return false;
    }

    void resume_paused() {
        for (auto& [easy, transfer] : m_active) {
            transfer->step_bytes = 0;
            if (!transfer->paused()) continue;
            if (transfer->paused_for_sink && !transfer->sink->ready(CURL_MAX_WRITE_SIZE)) continue;
            // Time spent waiting on our own sink is not the server's stall.
            if (transfer->paused_for_sink) transfer->progress.clear();
            transfer->paused_for_sink = transfer->paused_for_budget = false;
            // libcurl hands the bytes it held back to on_body inside this call.
            curl_easy_pause(easy, CURLPAUSE_CONT);
        }
    }

    bool deliverable() const {
        for (const auto& completion : m_finished)
            if (!completion.sink || completion.sink->drained()) return true;
        return false;
    }

    // Sets up what was sent under a hold, in the order it was sent. True when one of them is a
    // network transfer (a step moves it on).
    bool start_unstarted() {
        bool network = false;
        for (auto& request : std::exchange(m_unstarted, {})) network = start(std::move(request)) || network;
        return network;
    }

    // Starts the transfer, or queues its failure for the next pump; true when it started.
    bool start(std::shared_ptr<HttpRequest> request) {
        auto address = curl_address(request->url());
        if (!address) {
            std::string text = "Malformed address (no scheme): " + request->url();
            m_finished.push_back({std::move(request), HttpResult::ConnectionError, 0, std::move(text)});
            return false;
        }
        if (auto folder = local_folder(*address)) {
            m_finished.push_back({std::move(request), HttpResult::ConnectionError, 0,
                                  "Couldn't open file " + *folder + ": it is a folder"});
            return false;
        }
        EasyHandle owned_easy = take_handle();
        CURL* easy = owned_easy.get();
        if (!easy) {
            m_finished.push_back({std::move(request), HttpResult::ConnectionError, 0, "Cannot create a transfer"});
            return false;
        }
        auto transfer = std::make_unique<Transfer>();
        transfer->request = std::move(request);
        transfer->sink = transfer->request->body_sink();
        transfer->easy = std::move(owned_easy);
        transfer->address = std::move(*address);
        transfer->local = strncasecmp(transfer->address.c_str(), "file:", 5) == 0;
        const HttpRequest& limits = *transfer->request;
        transfer->stall_bytes = limits.stall_bytes() > 0 ? limits.stall_bytes() : m_options.stall_bytes;
        transfer->stall_seconds = limits.stall_window() > 0 ? limits.stall_window() : m_options.stall_seconds;
        transfer->progress.emplace_back(m_time->now_seconds(), 0);
        if (transfer->request->digest_md5()) transfer->digest = start_digest();
        if (transfer->sink) transfer->sink->set_wake([waker = m_waker] { waker->wake(); });
        configure(*transfer);
        const CURLMcode code = curl_multi_add_handle(m_multi, easy);
        if (code != CURLM_OK) {
            m_finished.push_back({std::move(transfer->request), HttpResult::ConnectionError, 0,
                                  std::string("Cannot start the transfer: ") + curl_multi_strerror(code)});
            recycle(std::move(transfer->easy));
            return false;
        }
        // A local file is read in one go by the next step; it waits for the pump.
        const bool network = !transfer->local;
        m_active.emplace(easy, std::move(transfer));
        return network;
    }

    void configure(Transfer& transfer) {
        CURL* easy = transfer.easy.get();
        const HttpRequest& request = *transfer.request;
        curl_easy_setopt(easy, CURLOPT_URL, transfer.address.c_str());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&transfer));
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        if (!transfer.local) {
            const std::string origin = origin_of(transfer.address);
            auto known = m_prior_knowledge.find(origin);
            // A transfer that starts while a connection that may speak HTTP/2 is being set up
            // (TLS, or known to) waits to learn whether it can share it, rather than opening one
            // of its own. Plain HTTP/1.1 shares nothing: there it would only queue behind a busy
            // connection.
            if (known != m_prior_knowledge.end() || origin.starts_with("https://"))
                curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
            if (known != m_prior_knowledge.end()) {
                transfer.prior_knowledge_origin = known->first;
                if (known->second == Link::Closed) open_with_prior_knowledge(transfer);
            }
        }
        // A body that goes to a file arrives in larger pieces: fewer reads and callbacks.
        if (transfer.sink) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,file");
        // A server must never be able to send us to a local file.
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!m_options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, m_options.ca_file.c_str());
        auto milliseconds = [](double seconds) {
            return static_cast<long>(std::clamp(std::ceil(seconds * 1000.0), 1.0, static_cast<double>(LONG_MAX / 2)));
        };
        if (request.timeout() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds(request.timeout()));
        const double connect =
            request.connect_timeout() > 0 ? request.connect_timeout() : m_options.connect_timeout_seconds;
        if (connect > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(connect));
        if (const auto& header = request.header()) {
            // "Name;" is libcurl's way of sending a header with an empty value.
            const std::string line =
                header->second.empty() ? header->first + ";" : header->first + ": " + header->second;
            append_header(transfer.headers, line);
        }
        configure_range(transfer);
        if (transfer.headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get());
    }

    // The rest of a resource whose first bytes the request or its sink already holds.
    void configure_range(Transfer& transfer) {
        if (transfer.local) return;
        const HttpRequest& request = *transfer.request;
        BodySink::Resume resume{request.range_from(), request.range_validator()};
        if (resume.offset == 0 && transfer.sink) resume = transfer.sink->resume();
        if (resume.offset == 0) return;
        transfer.range_from = resume.offset;
        const std::string range = std::to_string(resume.offset) + "-";
        curl_easy_setopt(transfer.easy.get(), CURLOPT_RANGE, range.c_str());
        // A validator is the server's own text; one that could break the request is not sent.
        if (!resume.validator.empty() && resume.validator.find_first_of("\r\n", 0) == std::string::npos &&
            resume.validator.find('\0') == std::string::npos)
            append_header(transfer.headers, "If-Range: " + resume.validator);
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            char* raw = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
            auto* state = reinterpret_cast<Transfer*>(raw);
            auto owned = m_active.find(easy);
            if (!state || owned == m_active.end()) continue;
            if (retry_on_fresh_connection(*state, code)) continue;
            if (retry_with_prior_knowledge(*state, code)) continue;
            end(*state, outcome(*state, code));
        }
    }

    // The transfer is over: the sink hears so, and the completion waits for the next pump.
    void end(Transfer& transfer, Completion completion) {
        if (transfer.sink) {
            completion.sink = transfer.sink;
            run_guarded("HTTP body sink", [&] { transfer.sink->end(transfer.status); });
        }
        completion.partial = transfer.partial;
        completion.etag = transfer.etag;
        completion.last_modified = transfer.last_modified;
        m_finished.push_back(std::move(completion));
        EasyHandle easy = std::move(transfer.easy);
        curl_multi_remove_handle(m_multi, easy.get());
        m_active.erase(easy.get());  // destroys the transfer
        recycle(std::move(easy));
    }

    // libcurl 7.88 fails a transfer that asks for HTTP/2 with prior knowledge on a connection it
    // reuses, so only the transfer that opens the connection asks for it; the others keep the
    // default, which shares an HTTP/2 connection (waiting for it while it opens).
    void open_with_prior_knowledge(Transfer& transfer) {
        m_prior_knowledge[transfer.prior_knowledge_origin] = Link::Opening;
        transfer.opens_prior_knowledge = true;
        curl_easy_setopt(transfer.easy.get(), CURLOPT_HTTP_VERSION,
                         static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
    }

    // What a finished transfer to such an origin says about its connection. A transfer that
    // found no connection to share opened one of its own without HTTP/2, which such a server
    // does not answer: it goes once more, opening an HTTP/2 connection (or waiting for the
    // one being opened).
    bool retry_with_prior_knowledge(Transfer& transfer, CURLcode code) {
        if (transfer.prior_knowledge_origin.empty()) return false;
        Link& link = m_prior_knowledge[transfer.prior_knowledge_origin];
        long version = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_HTTP_VERSION, &version);
        if (version == CURL_HTTP_VERSION_2_0) {
            link = Link::Open;
            return false;
        }
        if (transfer.opens_prior_knowledge) {
            link = Link::Closed;
            return false;
        }
        long connects = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
        if (code == CURLE_OK || connects == 0 || transfer.retried_fresh) return false;
        if (link == Link::Open) link = Link::Closed;  // the connection it would have shared is gone
        curl_multi_remove_handle(m_multi, transfer.easy.get());
        transfer.retried_fresh = true;
        transfer.status_line.clear();
        transfer.status = 0;
        transfer.write_failure.clear();
        transfer.error[0] = '\0';
        const bool dropped_bytes = transfer.received > 0;
        transfer.new_answer();
        if (transfer.sink && dropped_bytes) {
            try {
                transfer.sink->restart();
            } catch (const std::exception&) {
                return false;
            }
        }
        if (link == Link::Closed) open_with_prior_knowledge(transfer);
        return curl_multi_add_handle(m_multi, transfer.easy.get()) == CURLM_OK;
    }

    // A kept-alive connection can hold bytes a previous answer sent past its Content-Length;
    // read as the next answer they look like garbage. Such a request goes once more, on a
    // connection of its own (libcurl closes the spoiled one).
    bool retry_on_fresh_connection(Transfer& transfer, CURLcode code) {
        const bool garbage = code == CURLE_WEIRD_SERVER_REPLY ||
                             (code == CURLE_UNSUPPORTED_PROTOCOL &&
                              std::string_view(transfer.error).find("HTTP/0.9") != std::string_view::npos);
        long connects = 1;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
        if (!garbage || connects != 0 || transfer.retried_fresh) return false;
        curl_multi_remove_handle(m_multi, transfer.easy.get());
        transfer.retried_fresh = true;
        transfer.status_line.clear();
        transfer.status = 0;
        transfer.write_failure.clear();
        transfer.error[0] = '\0';
        const bool dropped_bytes = transfer.received > 0;
        transfer.new_answer();
        if (transfer.sink && dropped_bytes) {
            try {
                transfer.sink->restart();
            } catch (const std::exception&) {
                return false;
            }
        }
        curl_easy_setopt(transfer.easy.get(), CURLOPT_FRESH_CONNECT, 1L);
        return curl_multi_add_handle(m_multi, transfer.easy.get()) == CURLM_OK;
    }

    // The stall watchdog: a transfer with fewer than its minimum bytes over its window ends as
    // a connection error. Samples are kept at most every 1/32 of the window, so a stall is seen
    // within that much of the window's end. Time paused for our own sink does not count.
    void watch_stalls() {
        if (m_active.empty()) return;
        const double now = m_time->now_seconds();
        std::vector<Transfer*> stalled;
        for (auto& [easy, transfer] : m_active) {
            if (transfer->paused_for_sink) continue;
            auto& samples = transfer->progress;
            const double window = transfer->stall_seconds;
            if (samples.empty() || now - samples.back().first >= window / 32)
                samples.emplace_back(now, transfer->transferred);
            while (samples.size() >= 2 && samples[1].first <= now - window) samples.pop_front();
            const auto& [since, bytes] = samples.front();
            if (since <= now - window && transfer->transferred - bytes < transfer->stall_bytes)
                stalled.push_back(transfer.get());
        }
        for (Transfer* transfer : stalled) {
            std::string text = "Transfer stalled: fewer than " + std::to_string(transfer->stall_bytes) + " bytes in " +
                               seconds_text(transfer->stall_seconds) + " s from " +
                               redact_address(transfer->request->url());
            transfer->request->body_buffer().clear();
            end(*transfer, {transfer->request, HttpResult::ConnectionError, 0, std::move(text)});
        }
    }

    static std::string seconds_text(double seconds) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", seconds);
        return text;
    }

    Completion outcome(Transfer& transfer, CURLcode code) {
        auto& request = *transfer.request;
        long status = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        long redirects = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_REDIRECT_COUNT, &redirects);
        char* effective = nullptr;
        if (redirects > 0 && curl_easy_getinfo(transfer.easy.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
            effective)
            request.set_effective_url(effective);

        if (code != CURLE_OK) {
            request.body_buffer().clear();  // a partial body must never pass for the file
            std::string text = !transfer.write_failure.empty() ? transfer.write_failure
                               : transfer.error[0]             ? std::string(transfer.error)
                                                               : std::string(curl_easy_strerror(code));
            if (code == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400) text = "Redirect refused: " + text;
            if (code == CURLE_OPERATION_TIMEDOUT) text += ": " + redact_address(request.url());
            const auto kind =
                is_data_processing_error(code) ? HttpResult::DataProcessingError : HttpResult::ConnectionError;
            return {transfer.request, kind, status, std::move(text)};
        }
        if (status >= 400)
            return {transfer.request, HttpResult::ProtocolError, status, status_text(transfer.status_line, status)};

        // libcurl already fails a connection closed early; this also catches a body that does
        // not match its declared length in any other way.
        curl_off_t declared = -1;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        const curl_off_t received = transfer.received;
        if (declared >= 0 && received != declared) {
            request.body_buffer().clear();
            return {transfer.request, HttpResult::DataProcessingError, status,
                    "Received " + std::to_string(received) + " of " + std::to_string(declared) + " bytes"};
        }
        std::string md5_hex = transfer.digest ? finish_digest(*transfer.digest) : std::string();
        return {transfer.request, HttpResult::Success, status, {}, std::move(md5_hex)};
    }

    void deliver() {
        // A request whose sink is still busy with its bytes waits for a later pump. Observers
        // may send new requests; those finish on a later pump.
        std::vector<Completion> ready;
        std::vector<Completion> waiting;
        for (auto& completion : m_finished)
            (completion.sink && !completion.sink->drained() ? waiting : ready).push_back(std::move(completion));
        m_finished = std::move(waiting);
        for (auto& completion : ready) {
            auto& request = *completion.request;
            request.set_md5_hex(std::move(completion.md5_hex));
            request.set_response_info(completion.partial, std::move(completion.etag),
                                      std::move(completion.last_modified));
            request.finish(completion.result, completion.status, std::move(completion.error));
            run_guarded("HTTP observer", [&] { notify_finished(request); });
        }
    }

    EasyHandle take_handle() {
        if (!m_idle.empty()) {
            EasyHandle easy = std::move(m_idle.back());
            m_idle.pop_back();
            return easy;
        }
        return EasyHandle(curl_easy_init());
    }

    void recycle(EasyHandle easy) {
        // Reset clears the options but keeps the handle's caches; connections live in the multi
        // handle and stay open for the next request.
        curl_easy_reset(easy.get());
        m_idle.push_back(std::move(easy));
    }

    CurlHttpOptions m_options;
    std::shared_ptr<TimeSource> m_time;
    std::shared_ptr<Waker> m_waker;
    CURLM* m_multi = nullptr;
    std::thread::id m_thread = std::this_thread::get_id();
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> m_active;
    std::vector<Completion> m_finished;
    std::vector<EasyHandle> m_idle;
    // Origins spoken to in HTTP/2 without negotiating, and the state of their connection.
    enum class Link { Closed, Opening, Open };
    std::map<std::string, Link> m_prior_knowledge;
    StepCost m_step_cost;
    bool m_ran_until = false;
    std::size_t m_holds = 0;
    std::vector<std::shared_ptr<HttpRequest>> m_unstarted;  // sent under a hold
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_http_client(CurlHttpOptions options) {
    return std::make_unique<CurlHttpClient>(std::move(options));
}

std::unique_ptr<HttpClient> make_curl_http_client() { return make_curl_http_client(CurlHttpOptions{}); }

}  // namespace engine

extern "C" bool torva_http_curl_prepare(std::string* error) {
    try {
#ifdef CURL_VERSION_THREADSAFE
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (info && (info->features & CURL_VERSION_THREADSAFE) != 0) engine::init_curl_once();
#endif
        return true;
    } catch (const std::exception& failure) {
        if (error) *error = failure.what();
        return false;
    }
}

extern "C" engine::HttpClient* torva_http_curl_make_client(const engine::CurlHttpOptions* options, std::string* error) {
    try {
        return engine::make_curl_http_client(options ? *options : engine::CurlHttpOptions{}).release();
    } catch (const std::exception& failure) {
        if (error) *error = failure.what();
        return nullptr;
    }
}
