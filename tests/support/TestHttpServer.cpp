/*
 * Runs an httplib server on its own thread and answers requests from routes, folders and scripted
 * faults that the test sets up from outside. The constructor returns only once the server is
 * running, so its port can be used at once. A single catch-all handler records each request, takes
 * the next fault for its path, builds the normal answer and then bends it as the fault says. One
 * mutex guards the tables shared by the test and the worker threads, while connection counts are
 * atomic. Dropping a client and stopping the server both work by finding the sockets among the
 * process's open descriptors.
 */
#include "support/TestHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// httplib hands every accepted socket to its task queue exactly once, so counting the jobs
// counts the TCP connections.
class CountingTaskQueue final : public httplib::TaskQueue {
public:
    // The counter belongs to the server object and is held by reference, so its value is not tied
    // to the life of the queue.
    CountingTaskQueue(std::atomic<int>& accepted, std::size_t threads) : m_accepted(accepted), m_pool(threads) {}
    void enqueue(std::function<void()> job) override {
        // Counted before a worker is free, so a connection still waiting in the pool is included.
        ++m_accepted;
        m_pool.enqueue(std::move(job));
    }
    void shutdown() override { m_pool.shutdown(); }

private:
    std::atomic<int>& m_accepted;
    httplib::ThreadPool m_pool;
};

// httplib keeps the sockets of its connections to itself; they are found by their addresses.
// Calls f(fd, peer port) for each connected socket whose local port is `port`.
template <class F>
void for_each_connection(int port, F f) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // Descriptors that are not sockets fail getsockname. A client socket in the same process
        // has the server's port as its peer port, not its local one, so it is skipped too.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port)
            continue;
        sockaddr_in peer{};
        length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;  // the listening socket
        f(fd, static_cast<int>(ntohs(peer.sin_port)));
    }
}

// Nullopt means the file could not be opened; an empty file gives an empty string, which is still
// served with 200.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

// Builds the certificate in memory, signs it with its own new P-256 key and writes both as PEM.
// OpenSSL objects sit in unique_ptrs so that the throwing paths release them.
TestTls make_test_certificate(const std::filesystem::path& folder) {
    auto fail = [](const char* what) { return std::runtime_error(std::string("test certificate: ") + what); };
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    if (!key || !certificate) throw fail("cannot create a key");
    X509* cert = certificate.get();
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::time(nullptr)));
    // Starts an hour in the past so that a small clock difference does not make it "not yet
    // valid".
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    // Clients match the address against the subject alternative name, and CA:TRUE lets the
    // certificate act as its own authority.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (!extension) throw fail("cannot add an extension");
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    if (X509_sign(cert, key.get(), EVP_sha256()) == 0) throw fail("cannot sign");

    std::filesystem::create_directories(folder);
    TestTls tls{(folder / "test-cert.pem").string(), (folder / "test-key.pem").string()};
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_out(BIO_new_file(tls.certificate_file.c_str(), "w"), &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_out(BIO_new_file(tls.key_file.c_str(), "w"), &BIO_free);
    if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), cert) != 1 ||
        PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw fail("cannot write the PEM files");
    return tls;
}

// Each factory sets one field and leaves the others at their defaults. A test can set several
// fields on one fault to combine them, such as a delay with a 503.
HttpFault HttpFault::status_code(int status) {
    HttpFault fault;
    fault.status = status;
    return fault;
}

HttpFault HttpFault::delayed(double seconds) {
    HttpFault fault;
    fault.delay_seconds = seconds;
    return fault;
}

HttpFault HttpFault::dropped() {
    HttpFault fault;
    fault.drop = true;
    return fault;
}

HttpFault HttpFault::truncated(std::size_t bytes_sent) {
    HttpFault fault;
    fault.truncate_to = bytes_sent;
    return fault;
}

HttpFault HttpFault::altered(std::string body) {
    HttpFault fault;
    fault.body = std::move(body);
    return fault;
}

TestHttpServer::TestHttpServer() : m_server(std::make_unique<httplib::Server>()) { start(); }

TestHttpServer::TestHttpServer(const TestTls& tls)
    : m_server(std::make_unique<httplib::SSLServer>(tls.certificate_file.c_str(), tls.key_file.c_str())), m_tls(true) {
    if (!m_server->is_valid()) throw std::runtime_error("test HTTPS server: cannot use " + tls.certificate_file);
    start();
}

void TestHttpServer::start() {
    // httplib takes ownership of the returned queue. A kept-alive connection occupies one of the
    // 16 workers until it closes, so further connections wait for a free one.
    m_server->new_task_queue = [this] { return new CountingTaskQueue(m_connections, 16); };
    // A limit this high keeps the server from closing a busy connection itself, which would raise
    // the connection count in keep-alive tests.
    m_server->set_keep_alive_max_count(1000000);
    m_server->set_keep_alive_timeout(5);
    // Headers and body go out in separate writes; Nagle's algorithm would hold the body back
    // until the client's delayed acknowledgement.
    m_server->set_tcp_nodelay(true);
    // One pattern matches every path, so the lookup order is decided in answer() and routes can be
    // added while the server runs.
    m_server->Get(".*",
                  [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
    // Binding happens before the thread starts, so the port is already known and a failure can
    // throw with no thread to join.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("test HTTP server: cannot bind a port on 127.0.0.1");
    m_thread = std::thread([this] {
        m_server->listen_after_bind();
        // Tells the start loop to give up early when listening fails, and the destructor when it
        // can stop closing connections.
        m_listen_ended = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!m_server->is_running() && !m_listen_ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (!m_server->is_running()) {
        m_server->stop();
        // The destructor does not run when a constructor throws, and destroying a joinable thread
        // would terminate the program.
        m_thread.join();
        throw std::runtime_error("test HTTP server: did not start");
    }
}

TestHttpServer::~TestHttpServer() {
    {
        // Set under the mutex so that a delayed answer cannot check the flag and then miss the
        // notification.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stopping_changed.notify_all();
    m_server->stop();
    // Idle kept-alive connections would hold their worker until the keep-alive time-out.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Repeated because a connection still queued or just accepted may turn up after one pass. The
    // join below waits for the listening thread.
    while (!m_listen_ended && std::chrono::steady_clock::now() < deadline) {
        shut_down_all_connections();
        std::this_thread::sleep_for(2ms);
    }
    m_thread.join();
}

std::string TestHttpServer::base_url() const {
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port);
}

std::string TestHttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

void TestHttpServer::route(const std::string& path, int status, std::string body, httplib::Headers headers) {
    std::lock_guard lock(m_mutex);
    // Replaces the whole entry, including a handler set earlier for the path.
    m_routes[path] = Route{status, std::move(body), std::move(headers), {}};
}

void TestHttpServer::handle(const std::string& path, Handler handler) {
    std::lock_guard lock(m_mutex);
    m_routes[path] = Route{200, {}, {}, std::move(handler)};
}

void TestHttpServer::handle_unrouted(Handler handler) {
    std::lock_guard lock(m_mutex);
    m_unrouted = std::move(handler);
}

void TestHttpServer::serve_folder(const std::string& prefix, const std::filesystem::path& folder) {
    std::lock_guard lock(m_mutex);
    // Prefixes are tried in the order they were added and the first match decides, so a longer
    // prefix must be added before a shorter one that covers it.
    m_folders.emplace_back(prefix, folder);
}

void TestHttpServer::script(const std::string& path, std::vector<HttpFault> faults) {
    std::lock_guard lock(m_mutex);
    // Keyed by the decoded path without its query, like the request counts. Faults left from an
    // earlier call are used up first.
    auto& queue = m_faults[path];
    for (auto& fault : faults) queue.push_back(std::move(fault));
}

int TestHttpServer::requests(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    auto found = m_counts.find(path);
    return found == m_counts.end() ? 0 : found->second;
}

int TestHttpServer::total_requests() const {
    std::lock_guard lock(m_mutex);
    // Requests are recorded before their fault is applied, so dropped and delayed ones count as
    // well.
    return static_cast<int>(m_received.size());
}

std::vector<ReceivedRequest> TestHttpServer::received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

std::optional<ReceivedRequest> TestHttpServer::last_request(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    for (auto it = m_received.rbegin(); it != m_received.rend(); ++it)
        if (it->path == path) return *it;
    return std::nullopt;
}

void TestHttpServer::reset_counts() {
    std::lock_guard lock(m_mutex);
    m_counts.clear();
    m_received.clear();
    // A connection that is already open is not counted again: later requests on it leave
    // connections() at 0. Routes and unused faults stay.
    m_connections = 0;
}

// Copies what it needs under the lock, then works without it, so a handler may call route(),
// script() or requests() on this server without deadlock. The fault is consumed here, even when
// the path has no route.
void TestHttpServer::answer(const httplib::Request& request, httplib::Response& response) {
    std::optional<HttpFault> fault;
    std::optional<Route> route;
    Handler unrouted;
    {
        std::lock_guard lock(m_mutex);
        ++m_counts[request.path];
        m_received.push_back({request.path, request.target, request.headers, request.remote_port});
        if (auto found = m_faults.find(request.path); found != m_faults.end() && !found->second.empty()) {
            fault = std::move(found->second.front());
            found->second.pop_front();
        }
        if (auto found = m_routes.find(request.path); found != m_routes.end()) route = found->second;
        unrouted = m_unrouted;
    }

    if (fault && fault->delay_seconds > 0) {
        std::unique_lock lock(m_mutex);
        // Waiting releases the mutex, so other requests proceed during the delay, and the
        // destructor can end it early.
        const bool stopping = m_stopping_changed.wait_for(lock, std::chrono::duration<double>(fault->delay_seconds),
                                                          [this] { return m_stopping; });
        if (stopping) {
            lock.unlock();
            shut_down_connection(request.remote_port);
            return;
        }
    }
    if (fault && fault->drop) {
        shut_down_connection(request.remote_port);
        response.status = 500;  // never reaches the client
        return;
    }

    if (route && route->handler) {
        route->handler(request, response);
    } else if (route) {
        response.status = route->status;
        std::string type = "application/octet-stream";
        for (const auto& [name, value] : route->headers) {
            // set_content() supplies the content type itself, so the route's own is passed there
            // instead of being added as a second header.
            if (strcasecmp(name.c_str(), "Content-Type") == 0) type = value;
            else response.set_header(name, value);
        }
        response.set_content(route->body, type);
    } else if (!answer_from_folder(request, response)) {
        if (unrouted) {
            unrouted(request, response);
        } else {
            response.status = 404;
            response.set_content("Not Found", "text/plain");
        }
    }

    // The remaining faults alter the finished answer: status_code(503) on a route keeps the
    // route's body and headers.
    if (!fault) return;
    if (fault->status) response.status = *fault->status;
    if (fault->body) response.body = *fault->body;
    if (fault->truncate_to) {
        auto body = std::make_shared<std::string>(std::move(response.body));
        response.body.clear();
        const std::size_t declared = std::max<std::size_t>(body->size(), 1);
        // The body sent is always shorter than declared. With 10 bytes, truncate_to 4 sends 4 and
        // truncate_to 50 sends 9; an empty body declares 1 and sends 0.
        const std::size_t sent = std::min(*fault->truncate_to, declared - 1);
        std::string type = response.get_header_value("Content-Type");
        if (type.empty()) type = "application/octet-stream";
        response.headers.erase("Content-Type");
        // Returning false after the first bytes makes httplib close the connection mid-body.
        response.set_content_provider(declared, type,
                                      [body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          // httplib calls this after answer() has returned, so the
                                          // lambda shares ownership of the body.
                                          if (offset == 0 && sent > 0) sink.write(body->data(), sent);
                                          return false;
                                      });
    }
}

// Returns true once a prefix matches, even if the file is missing, so the unrouted handler is not
// asked and later folders are not tried.
bool TestHttpServer::answer_from_folder(const httplib::Request& request, httplib::Response& response) {
    std::vector<std::pair<std::string, std::filesystem::path>> folders;
    {
        std::lock_guard lock(m_mutex);
        folders = m_folders;
    }
    for (const auto& [prefix, folder] : folders) {
        if (!request.path.starts_with(prefix)) continue;
        const auto relative = std::filesystem::path(request.path.substr(prefix.size())).lexically_normal();
        // Below "/res/", "a/../b.txt" becomes "b.txt" and is read, while "../x" and an empty path
        // give 404. An absolute remainder, as from "/res//x", is refused because joining it would
        // discard the folder.
        const bool inside = !relative.empty() && relative.is_relative() && *relative.begin() != "..";
        auto content = inside ? read_file(folder / relative) : std::nullopt;
        if (!content) {
            response.status = 404;
            response.set_content("Not Found", "text/plain");
        } else {
            response.status = 200;
            response.body = std::move(*content);
            response.set_header("Content-Type", "application/octet-stream");
        }
        return true;
    }
    return false;
}

void TestHttpServer::shut_down_connection(int remote_port) const {
    for_each_connection(m_port, [remote_port](int fd, int peer_port) {
        // The peer port tells this client's connection from the others. The socket is shut down,
        // not closed, because httplib still owns the descriptor and closes it itself.
        if (peer_port == remote_port) ::shutdown(fd, SHUT_RDWR);
    });
}

void TestHttpServer::shut_down_all_connections() const {
    for_each_connection(m_port, [](int fd, int) { ::shutdown(fd, SHUT_RDWR); });
}

}  // namespace testing_support
