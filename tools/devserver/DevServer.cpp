/*
 * Runs a local HTTP server that answers version checks, serves a folder of files and spoils
 * answers on request, so that a client's handling of delays, cuts and damaged data can be tried. A
 * request takes its action from the fault table, its handler settles the status and headers, and
 * send() installs a provider that httplib calls for the body afterwards. start() registers the
 * routes, binds and then listens on a thread of its own; stop() ends running holds before it joins
 * that thread. Handlers run on pool threads, so the counters and the holds each have a mutex.
 */
#include "tools/devserver/DevServer.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/json/Json.h"

namespace devserver {

namespace {

using Json = nlohmann::ordered_json;

// An MD5 digest has 16 bytes, which gives 24 base64 characters ending in "=="; the buffer also has
// room for the terminating NUL that EVP_EncodeBlock adds.
std::string md5_base64(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    unsigned char encoded[64];
    int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(written));
}

// %XX escapes decoded; "+" stays "+" (the client sends its values unescaped except for bytes
// that would break the query).
std::string percent_decoded(const std::string& text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. An escape that is cut short or has a bad digit,
        // such as "%4" at the end or "%zz", is kept as plain text.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Query pairs in order, values percent-decoded.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& raw) {
    // "a=1&&b" gives (a, 1) and (b, ""): empty pieces are dropped and a key without "=" gets an
    // empty value. Keys are not decoded, and repeated keys are all kept because query_signed needs
    // every version_name.
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t amp = raw.find('&', start);
        // Treats the end of the text as a last "&"; start then becomes size + 1, which ends the
        // loop.
        if (amp == std::string::npos) amp = raw.size();
        std::string piece = raw.substr(start, amp - start);
        if (!piece.empty()) {
            // Splits at the first "=", so a value may itself contain "=".
            auto eq = piece.find('=');
            if (eq == std::string::npos) pairs.emplace_back(piece, "");
            else pairs.emplace_back(piece.substr(0, eq), percent_decoded(piece.substr(eq + 1)));
        }
        start = amp + 1;
    }
    return pairs;
}

std::string content_type_of(const std::string& path) {
    auto ends = [&](const char* suffix) {
        std::string s(suffix);
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".txt")) return "text/plain; charset=utf-8";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

// Covers IPv4, IPv6 and the form an IPv4 peer has on an IPv6 socket. The fault routes answer only
// such requests.
bool from_loopback(const httplib::Request& request) {
    return request.remote_addr == "127.0.0.1" || request.remote_addr == "::1" ||
           request.remote_addr == "::ffff:127.0.0.1";
}

}  // namespace

// Everything the handler threads share. options and port are settled before the listening thread
// starts and are only read afterwards; stats_mutex covers sent and static_requests.
struct DevServer::Impl {
    Options options;
    httplib::Server server;
    std::thread thread;
    // Tells stop() that listening is over, also when it ended without being asked to; otherwise
    // stop() could wait for a server that will never run.
    std::atomic<bool> listen_ended{false};
    int port = 0;
    FaultTable faults;
    mutable std::mutex stats_mutex;
    std::map<std::string, std::uint64_t> sent;  // body bytes of files sent, by path
    std::map<std::string, std::vector<StaticRequest>> static_requests;
    std::mutex hold_mutex;
    std::condition_variable hold_changed;
    bool stopping = false;  // ends every hold at once

    // Without a configured address this uses the bound port, so with port 0 in the options it is
    // right only after start().
    std::string resource_url() const {
        if (!options.resource_url.empty()) return options.resource_url;
        return "http://127.0.0.1:" + std::to_string(port) + options.static_prefix;
    }

    void log(const httplib::Request& request, int status) const {
        if (!options.log_requests) return;
        const std::string range = request.get_header_value("Range");
        std::fprintf(stderr, "%s %s%s%s -> %d\n", request.method.c_str(), request.target.c_str(),
                     range.empty() ? "" : " Range: ", range.substr(0, 64).c_str(), status);
    }

    // HTTP dates are in GMT: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". gmtime_r fills a local
    // struct, as several handler threads may be here at once.
    static std::string http_date(long long seconds) {
        const std::time_t time = static_cast<std::time_t>(seconds);
        std::tm utc{};
        gmtime_r(&time, &utc);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        return text;
    }

    // Sends `body` under the fault action; body_file streams a file instead of a string.
    // Waits up to `ms`, ended early by stop() or when `still_wanted` turns false.
    void hold(int ms, const std::function<bool()>& still_wanted = {}) {
        // A fixed end on the steady clock, so neither early wake-ups nor a change of the system
        // time alter the length of the hold.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock lock(hold_mutex);
        while (!stopping && std::chrono::steady_clock::now() < until) {
            if (still_wanted && !still_wanted()) return;
            // Sleeps in slices of at most 20 ms, because nothing notifies when a client goes away:
            // still_wanted has to be asked again and again. The wait releases the mutex, so other
            // holds and stop() can proceed.
            hold_changed.wait_until(lock,
                                    std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        }
    }

    void count_sent(const std::string& path, std::size_t bytes) {
        std::lock_guard lock(stats_mutex);
        sent[path] += bytes;
    }

    // Sends `body` (or the file `body_file`) under the fault action. A sized answer to a Range
    // request is cut to the range by httplib, which then asks for the bytes from its start;
    // `chunked` sends the whole body without a length, which httplib leaves alone.
    void send(httplib::Response& response, const FaultAction& action, std::shared_ptr<std::string> body,
              const std::string& body_file, std::uint64_t size, const std::string& type, const std::string& path = {},
              bool chunked = false) {
        // The delay is spent in the handler, before any header goes out; the stall further down
        // happens in the middle of the body.
        if (action.delay_ms > 0) hold(action.delay_ms);
        if (action.status != 0) {
            // Replaces the answer altogether: with body set, the file is not opened, and size must
            // follow the new text or the announced length would be wrong.
            response.status = action.status;
            body = std::make_shared<std::string>("fault: status " + std::to_string(action.status) + "\n");
            size = body->size();
        }
        // A negative cut means none. A drop is a cut at 0, so the provider fails on its first call
        // and no body byte is written.
        const std::int64_t cut = action.drop ? 0 : action.truncate;
        const bool alter = action.alter;
        const std::int64_t stall_after = action.stall_ms > 0 ? action.stall_after : -1;
        const int stall_ms = action.stall_ms;
        // Shared rather than captured by value: httplib calls the provider many times, and the
        // flag must outlive each call so that an answer stalls only once.
        auto stalled = std::make_shared<bool>(false);
        std::shared_ptr<std::ifstream> file;
        if (!body && !body_file.empty()) file = std::make_shared<std::ifstream>(body_file, std::ios::binary);
        // Called repeatedly, with offset counted from the start of the whole body, also for a
        // range. With a cut at 300000 and a large file read from 0, the calls send 262144 and
        // 37856 bytes, and the third returns false, which breaks the connection.
        auto provide = [this, body, file, cut, alter, size, stall_after, stall_ms, stalled, path](
                           std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (cut >= 0 && offset >= static_cast<std::size_t>(cut)) return false;  // close mid-answer
            if (stall_after >= 0 && !*stalled && offset >= static_cast<std::size_t>(stall_after)) {
                // Holds the connection open mid-body; a client that went away ends it early.
                *stalled = true;
                hold(stall_ms, [&sink] { return sink.is_writable(); });
                if (stopping) return false;
            }
            // At most 256 KiB a call, which keeps memory small for large files and lets the faults
            // be checked between chunks.
            std::size_t take = std::min<std::size_t>(length, 256 * 1024);
            if (cut >= 0) take = std::min<std::size_t>(take, static_cast<std::size_t>(cut) - offset);
            // Ends the chunk exactly at the stall point, so the client has received stall_after
            // bytes when the hold begins.
            if (stall_after >= 0 && !*stalled && static_cast<std::size_t>(stall_after) > offset)
                take = std::min<std::size_t>(take, static_cast<std::size_t>(stall_after) - offset);
            std::string chunk;
            if (body) {
                chunk = body->substr(offset, take);
            } else {
                chunk.resize(take);
                file->seekg(static_cast<std::streamoff>(offset));
                file->read(chunk.data(), static_cast<std::streamsize>(take));
                // A short read, for instance when the file shrank after its size was taken, ends
                // the answer instead of sending padding.
                if (file->gcount() != static_cast<std::streamsize>(take)) return false;
            }
            // Changes the last byte of the whole body and leaves the length alone, so only a check
            // of the content can notice. With size 1000 and a chunk of 100 bytes at 900, index 999
            // - 900 = 99 is changed. A range that ends earlier is sent unaltered. The test for
            // size > 0 keeps size - 1 from wrapping around.
            if (alter && size > 0 && offset <= size - 1 && size - 1 < offset + chunk.size())
                chunk[size - 1 - offset] = static_cast<char>(chunk[size - 1 - offset] ^ 0x5a);
            // Counted once written: a client that went away during a hold is not sent more.
            if (!sink.write(chunk.data(), chunk.size())) return false;
            if (!path.empty()) count_sent(path, chunk.size());
            return true;
        };
        if (!chunked) {
            // httplib announces size as the length and, for a 206, asks only for the bytes of the
            // range.
            response.set_content_provider(size, type, provide);
            return;
        }
        response.set_chunked_content_provider(type, [provide, size](std::size_t offset, httplib::DataSink& sink) {
            // With no announced length, the end must be signalled by done(); an empty body gets
            // there on the first call.
            if (offset >= size) {
                sink.done();
                return true;
            }
            return provide(offset, static_cast<std::size_t>(size - offset), sink);
        });
    }

    // Answers both version routes. The fault action is fetched first, once for each request,
    // whether or not the signature turns out to be good.
    void version_check(const httplib::Request& request, httplib::Response& response) {
        FaultAction action = faults.next(request.path);
        auto question = request.target.find('?');
        std::string raw = question == std::string::npos ? "" : request.target.substr(question + 1);
        // An action with a status replaces the answer anyway, so the signature is not looked at
        // then. The signed route is "/tv3update" on both paths, also for requests to
        // "/qvx/tv3update".
        if (action.status == 0 && options.check_sign && !query_signed("/tv3update", raw, options.request_salt)) {
            auto body = std::make_shared<std::string>(R"({"code":403,"msg":"bad signature"})");
            response.status = 403;
            send(response, action, body, "", body->size(), "application/json");
            log(request, response.status);
            return;
        }
        Json payload = {{"status", options.status}, {"url", resource_url()}};
        Json answer = {{"code", 0}, {"ecp", options.ecp}};
        // With ecp 1 the payload is wrapped in another "data" object and enciphered as text;
        // otherwise it goes in as plain JSON. A missing cipher throws, and the exception handler
        // set in setup() answers 500.
        if (options.ecp == 1) {
            if (!options.encipher) throw std::runtime_error("ecp 1 needs a cipher (--host-profile)");
            answer["data"] = options.encipher(Json{{"data", payload}}.dump());
        } else {
            answer["data"] = payload;
        }
        auto body = std::make_shared<std::string>(answer.dump());
        // Set before send(), which overwrites it when the action carries a status; log() then
        // reports what really goes out.
        response.status = 200;
        send(response, action, body, "", body->size(), "application/json");
        log(request, response.status);
    }

    // Records the request once its status is known. The body is sent after the handler returns, so
    // an entry here does not mean that the bytes have arrived; bytes_sent() tells that. The lock
    // is taken only after serve_static, whose delay would otherwise hold up every other request.
    void static_file(const httplib::Request& request, httplib::Response& response) {
        serve_static(request, response);
        std::lock_guard lock(stats_mutex);
        static_requests[request.path].push_back({request.get_header_value("Range").substr(0, 64), response.status});
    }

    void serve_static(const httplib::Request& request, httplib::Response& response) {
        FaultAction action = faults.next(request.path);
        // The route matches only paths that begin with the prefix, so substr cannot run past the
        // end.
        std::string relative = request.path.substr(options.static_prefix.size());
        namespace fs = std::filesystem;
        std::error_code error;
        // Links are resolved in both paths, so the comparison below sees where the file really
        // lies.
        fs::path root = fs::weakly_canonical(options.static_dir, error);
        fs::path file = fs::weakly_canonical(root / relative, error);
        // Compares whole path components: if all of root's are used up, file lies below it.
        // "/srv/data2" is not below "/srv/data", though its text begins the same way. A name with
        // ".." anywhere in it, even "a..b", also gets a 404.
        auto [root_end, ignored] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
        bool inside = !error && root_end == root.end() && relative.find("..") == std::string::npos;
        if (!inside || !fs::is_regular_file(file, error)) {
            auto body = std::make_shared<std::string>("not found\n");
            response.status = 404;
            send(response, action, body, "", body->size(), "text/plain");
            log(request, response.status);
            return;
        }
        auto size = fs::file_size(file, error);
        // Validators as a static server gives them: the time of the last change and the size.
        const auto changed = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::file_clock::to_sys(fs::last_write_time(file, error)).time_since_epoch())
                                 .count();
        char etag[64];
        // Both numbers in hexadecimal: a change time of 255 and a size of 16 give "ff-10", quotes
        // included. The tag changes when either of them does.
        std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(changed),
                      static_cast<unsigned long long>(size));
        const std::string modified = http_date(changed);
        // Set before the range is looked at, so the 200, 206 and 416 answers all carry the
        // validators a client needs for a later If-Range.
        response.set_header("ETag", etag);
        response.set_header("Last-Modified", modified);
        response.set_header("Accept-Ranges", "bytes");
        const std::string type = content_type_of(relative);
        if (request.has_header("Range")) {
            const std::string if_range = request.get_header_value("If-Range");
            // If-Range may hold the tag or the date, and either must match to the letter. Without
            // the header the range is honoured unconditionally.
            const bool same = if_range.empty() || if_range == etag || if_range == modified;
            // httplib gives a suffix range such as "bytes=-500" a first position of -1. That form,
            // and several ranges at once, get the whole file below.
            const bool one_range = request.ranges.size() == 1 && request.ranges[0].first >= 0;
            if (same && one_range && !action.ignore_range) {
                // For a file of 1000 bytes a range from 999 gets one byte, while one from 1000
                // gets 416 with the true size in Content-Range.
                if (static_cast<std::uint64_t>(request.ranges[0].first) >= size) {
                    response.status = 416;
                    response.set_header("Content-Range", "bytes */" + std::to_string(size));
                    auto body = std::make_shared<std::string>("range not satisfiable\n");
                    // Sent with an empty action, so faults leave this answer alone, and with no
                    // path, so its text is not added to the bytes sent. Chunked, because httplib
                    // would try to cut a sized body to the range.
                    send(response, {}, body, "", body->size(), "text/plain", "", true);
                    log(request, response.status);
                    return;
                }
                // The size passed on is that of the whole file; httplib works out the part from
                // the request's range.
                response.status = 206;
                send(response, action, nullptr, file.string(), size, type, request.path);
                log(request, response.status);
                return;
            }
            // The whole file, though a part was asked for (the file changed, or ranges are
            // ignored on purpose): sent without a length, which keeps httplib from cutting it.
            response.status = 200;
            send(response, action, nullptr, file.string(), size, type, request.path, true);
            log(request, response.status);
            return;
        }
        response.status = 200;
        send(response, action, nullptr, file.string(), size, type, request.path);
        log(request, response.status);
    }

    // Called once by start(), before binding, since it reads the options as they are then.
    void setup() {
        // Enough threads for a client with many transfers at once, each answer held by a delay.
        server.new_task_queue = [] { return new httplib::ThreadPool(64); };
        // A high limit, so that a client with many small transfers is not made to reconnect in
        // between. The timeout below is in seconds.
        server.set_keep_alive_max_count(100000);
        server.set_keep_alive_timeout(5);
        // Headers and body go out in separate writes: without this, every answer after the first
        // on a kept-alive connection waits for the client's delayed acknowledgement (about 40 ms).
        server.set_tcp_nodelay(true);
        // Limits request bodies to 1 MiB; the fault rules sent to /__faults are the only bodies
        // read here.
        server.set_payload_max_length(1 << 20);
        auto check = [this](const httplib::Request& request, httplib::Response& response) {
            version_check(request, response);
        };
        server.Get("/tv3update", check);
        server.Get("/qvx/tv3update", check);
        if (!options.static_dir.empty()) {
            // The prefix is taken literally: escape what a regular expression would read.
            std::string escaped;
            for (char c : options.static_prefix) {
                // "/res.v1/" becomes "/res\.v1/"; unescaped, the dot would match any character.
                if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped.push_back('\\');
                escaped.push_back(c);
            }
            // Needs at least one character after the prefix, so the bare prefix does not reach
            // static_file.
            server.Get(escaped + "(.+)", [this](const httplib::Request& request, httplib::Response& response) {
                static_file(request, response);
            });
        }
        server.Get("/__faults", [this](const httplib::Request& request, httplib::Response& response) {
            // The cast to void lets the handler set the status and leave in one statement.
            if (!from_loopback(request)) return void(response.status = 403);
            response.set_content(faults.describe().dump(), "application/json");
        });
        server.Post("/__faults", [this](const httplib::Request& request, httplib::Response& response) {
            if (!from_loopback(request)) return void(response.status = 403);
            try {
                // Parsing finishes before replace() is called, so malformed rules give a 400 and
                // the rules in force stay.
                faults.replace(parse_fault_rules(engine::json::parse_unordered(request.body, "fault rules")));
                response.set_content(faults.describe().dump(), "application/json");
            } catch (const std::exception& error) {
                response.status = 400;
                response.set_content(std::string("bad fault rules: ") + error.what() + "\n", "text/plain");
            }
        });
        server.Delete("/__faults", [this](const httplib::Request& request, httplib::Response& response) {
            if (!from_loopback(request)) return void(response.status = 403);
            faults.clear();
            response.set_content(faults.describe().dump(), "application/json");
        });
        // Catches what a handler throws and puts its message in the answer. Something not derived
        // from std::exception leaves the general text.
        server.set_exception_handler(
            [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
                std::string text = "server error";
                try {
                    if (error) std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    text = e.what();
                } catch (...) {
                }
                response.status = 500;
                response.set_content(text + "\n", "text/plain");
            });
    }
};

// Brings the prefix into the form "/.../" that the route and resource_url() rely on: "res" becomes
// "/res/" and an empty one "/". The first step leaves at least one character, so back() is valid.
DevServer::DevServer(Options options) : m_impl(std::make_unique<Impl>()) {
    m_impl->options = std::move(options);
    m_impl->faults.replace(m_impl->options.faults);
    std::string& prefix = m_impl->options.static_prefix;
    if (prefix.empty() || prefix.front() != '/') prefix.insert(prefix.begin(), '/');
    if (prefix.back() != '/') prefix.push_back('/');
}

// A thread that is still joinable when destroyed would terminate the program.
DevServer::~DevServer() { stop(); }

// Binds on the caller's thread, so the port is known and a failure can be thrown before the
// listening thread exists. Once this returns, port() and base_url() are usable.
void DevServer::start() {
    m_impl->setup();
    if (m_impl->options.port == 0) {
        // Port 0 lets the system choose a free one.
        m_impl->port = m_impl->server.bind_to_any_port("127.0.0.1");
    } else {
        m_impl->port = m_impl->server.bind_to_port("127.0.0.1", m_impl->options.port) ? m_impl->options.port : -1;
    }
    // Both branches give -1 on failure. No thread has been started at this point, so a later
    // stop() returns at once.
    if (m_impl->port <= 0)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(m_impl->options.port));
    m_impl->listen_ended = false;
    m_impl->thread = std::thread([this] {
        // Blocks until the server is stopped or listening fails; the flag is set in both cases.
        m_impl->server.listen_after_bind();
        m_impl->listen_ended = true;
    });
}

void DevServer::stop() {
    // Nothing to do before start() or after an earlier stop(), so the destructor may follow an
    // explicit stop().
    if (!m_impl->thread.joinable()) return;
    {
        // Holds test stopping under this mutex just before they wait. Setting it without the mutex
        // could fall between the two, and the hold would sleep through the notification.
        std::lock_guard lock(m_impl->hold_mutex);
        m_impl->stopping = true;
    }
    m_impl->hold_changed.notify_all();
    // The server ignores a stop that comes before its thread has begun to listen, and would
    // then listen for ever: a stop right after the start waits for the listening to begin.
    while (!m_impl->server.is_running() && !m_impl->listen_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Comes after the holds were released: the listening thread finishes only when its handlers
    // have, and a long hold would delay the join.
    m_impl->server.stop();
    m_impl->thread.join();
}

// Is 0 before start() and -1 after a failed bind.
int DevServer::port() const { return m_impl->port; }
std::string DevServer::base_url() const { return "http://127.0.0.1:" + std::to_string(m_impl->port); }
std::string DevServer::resource_url() const { return m_impl->resource_url(); }
// The live table, so rules changed through it apply to requests that come in afterwards.
FaultTable& DevServer::faults() { return m_impl->faults; }

// Takes the full request path, prefix included. Ranges and repeated requests add up, and the text
// of a status fault counts too when it replaced a file.
std::uint64_t DevServer::bytes_sent(const std::string& path) const {
    std::lock_guard lock(m_impl->stats_mutex);
    auto found = m_impl->sent.find(path);
    return found == m_impl->sent.end() ? 0 : found->second;
}

// Returns a copy made under the lock, because handlers may append while the caller reads.
std::vector<DevServer::StaticRequest> DevServer::static_requests(const std::string& path) const {
    std::lock_guard lock(m_impl->stats_mutex);
    auto found = m_impl->static_requests.find(path);
    return found == m_impl->static_requests.end() ? std::vector<StaticRequest>{} : found->second;
}

// Joins the fields with single spaces, but the salt follows the nonce directly. The base64 text
// then loses its padding and gets "_" for "/", while "+" stays: "ab/c+d==" would become "ab_c+d".
// An MD5 hash thus gives 22 characters.
std::string DevServer::sign(const std::string& route, const std::string& version, const std::string& channel,
                            const std::string& device, const std::string& time, const std::string& nonce,
                            const std::string& salt) {
    std::string hash =
        md5_base64(route + " " + version + " " + channel + " " + device + " " + time + " " + nonce + salt);
    std::string out;
    for (char c : hash) {
        if (c == '=') continue;
        out.push_back(c == '/' ? '_' : c);
    }
    return out;
}

// Recomputes the signature from the query's own values and compares. Several forms are tried,
// because the query alone does not show what the client signed for an absent version or an empty
// channel.
bool DevServer::query_signed(const std::string& route, const std::string& raw_query, const std::string& salt) {
    auto pairs = query_pairs(raw_query);
    std::vector<std::string> versions;
    // These point into pairs, which must stay unchanged until the comparison is done. Null means
    // that the parameter is missing; an empty value counts as present.
    const std::string* channel = nullptr;
    const std::string* device = nullptr;
    const std::string* time = nullptr;
    const std::string* nonce = nullptr;
    const std::string* signature = nullptr;
    // The first occurrence of a parameter wins, except for version_name, where the number of
    // occurrences matters below.
    for (const auto& [key, value] : pairs) {
        if (key == "version_name") versions.push_back(value);
        else if (key == "channel_name" && !channel) channel = &value;
        else if (key == "device_id" && !device) device = &value;
        else if (key == "et" && !time) time = &value;
        else if (key == "nonce_str" && !nonce) nonce = &value;
        else if (key == "sign" && !signature) signature = &value;
    }
    if (!channel || !device || !time || !nonce || !signature || versions.empty()) return false;
    // The client's own version name comes first when it has one; without one it signs "null"
    // (absent) or "" (empty). A channel sent as "web" may stand for an empty one.
    std::vector<std::string> version_candidates =
        versions.size() >= 2 ? std::vector<std::string>{versions.front()} : std::vector<std::string>{"null", ""};
    // With a single version_name and the channel "web" this makes 2 * 2 = 4 combinations; with two
    // version names only the first one is tried, against both channel forms.
    std::vector<std::string> channel_candidates{*channel};
    if (*channel == "web") channel_candidates.push_back("");
    for (const auto& version : version_candidates)
        for (const auto& channel_value : channel_candidates)
            if (sign(route, version, channel_value, *device, *time, *nonce, salt) == *signature) return true;
    return false;
}

}  // namespace devserver
