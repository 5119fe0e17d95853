#pragma once
// A real HTTP server on 127.0.0.1 for tests: a free port, its own thread, stopped (and every
// connection closed) by the destructor. It answers GET (and HEAD) from, in this order:
//   exact routes (path -> status, body, headers) or route handlers,
//   folders served under a path prefix,
//   the handler for unrouted paths, else 404.
// Faults are scripted per path and consumed one per attempt, so "fail twice, then answer" is
//   server.script("/f", {HttpFault::dropped(), HttpFault::status_code(503)});
// The server counts requests per path and accepted TCP connections (keep-alive checks).
//
// With TestTls the server speaks HTTPS (base_url() then starts with "https://").
//
// A dropped connection on a kept-alive connection makes libcurl retry once on a fresh one, so
// that attempt consumes the next fault as well; a fresh client's first request does not retry.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// One scripted attempt. The delay comes first; then the connection is dropped without an
// answer, or the answer goes out with its status and body replaced where given, and cut short
// after `truncate_to` bytes (the full Content-Length is declared, then the connection closes).
struct HttpFault {
    double delay_seconds = 0;
    bool drop = false;
    std::optional<int> status;
    std::optional<std::string> body;
    std::optional<std::size_t> truncate_to;

    static HttpFault status_code(int status);
    static HttpFault delayed(double seconds);
    static HttpFault dropped();
    static HttpFault truncated(std::size_t bytes_sent);
    static HttpFault altered(std::string body);
};

// A certificate and its private key, as PEM files.
struct TestTls {
    std::string certificate_file;
    std::string key_file;
};
// Writes a fresh self-signed certificate for 127.0.0.1 and localhost (valid for a day, usable as
// its own authority: pass certificate_file as a client's trusted authorities) into `folder`.
TestTls make_test_certificate(const std::filesystem::path& folder);

struct ReceivedRequest {
    std::string path;    // decoded
    std::string target;  // as sent, with its query and escapes
    httplib::Headers headers;
    int remote_port = -1;
};

class TestHttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    TestHttpServer();
    explicit TestHttpServer(const TestTls& tls);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const { return m_port; }
    std::string base_url() const;                  // "http://127.0.0.1:<port>" (or "https://...")
    std::string url(std::string_view path) const;  // base_url() + path

    void route(const std::string& path, int status, std::string body, httplib::Headers headers = {});
    void route(const std::string& path, std::string body) { route(path, 200, std::move(body)); }
    void handle(const std::string& path, Handler handler);
    void handle_unrouted(Handler handler);
    // Serves the files below `folder` as prefix + their relative path ("/res/" + "a/b.txt").
    void serve_folder(const std::string& prefix, const std::filesystem::path& folder);
    // Appends faults for the next attempts at `path`.
    void script(const std::string& path, std::vector<HttpFault> faults);

    int requests(const std::string& path) const;
    int total_requests() const;
    int connections() const { return m_connections.load(); }
    std::vector<ReceivedRequest> received() const;
    std::optional<ReceivedRequest> last_request(const std::string& path) const;
    void reset_counts();

private:
    struct Route {
        int status = 200;
        std::string body;
        httplib::Headers headers;
        Handler handler;
    };
    void start();
    void answer(const httplib::Request& request, httplib::Response& response);
    bool answer_from_folder(const httplib::Request& request, httplib::Response& response);
    void shut_down_connection(int remote_port) const;
    void shut_down_all_connections() const;

    std::unique_ptr<httplib::Server> m_server;
    bool m_tls = false;
    int m_port = -1;
    std::thread m_thread;
    std::atomic<bool> m_listen_ended{false};
    std::atomic<int> m_connections{0};

    mutable std::mutex m_mutex;
    std::condition_variable m_stopping_changed;
    bool m_stopping = false;
    std::map<std::string, Route> m_routes;
    std::vector<std::pair<std::string, std::filesystem::path>> m_folders;
    Handler m_unrouted;
    std::map<std::string, std::deque<HttpFault>> m_faults;
    std::map<std::string, int> m_counts;
    std::vector<ReceivedRequest> m_received;
};

}  // namespace testing_support
