#pragma once
// nginx as the real resource server of integration tests: a private configuration in a fresh
// folder, a free 127.0.0.1 port, one folder served at "/", stopped by the destructor. The
// access log records each request's connection number, so tests can count TCP connections.
//     Nginx nginx;
//     if (!nginx.start(folder)) GTEST_SKIP() << nginx.error();
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

struct NginxRequest {
    long connection = 0;  // nginx's connection serial number
    std::string request;  // "GET /a HTTP/1.1", "GET /a HTTP/2.0"
    int status = 0;
    long long bytes = 0;
    std::string range;  // the request's Range header ("" when it had none)
};

// How the test's nginx serves its folder; the defaults are a plain HTTP/1.1 static server.
struct NginxOptions {
    // HTTP/2: over TLS (negotiated) when a certificate is given, else on plain HTTP with prior
    // knowledge only (such a port speaks nothing else).
    bool http2 = false;
    std::string certificate_file;  // PEM; with key_file, the server speaks HTTPS
    std::string key_file;
    bool ranges = true;                      // false: a Range request is answered with the whole file
    std::string limit_rate;                  // e.g. "2m": bytes per second of each answer after limit_rate_after
    std::string limit_rate_after;            // e.g. "6m"
    std::string proxy_to;                    // "127.0.0.1:PORT": forward every request there (HTTP/1.1, kept alive)
    std::string keepalive_timeout = "120s";  // how long an idle connection is kept
};

class Nginx {
public:
    Nginx() = default;
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // The nginx program found on PATH or in the usual system folders; empty when none.
    static std::string program();

    // Serves `folder` at "/" on 127.0.0.1. False, with error() saying why, when nginx is
    // missing or does not come up within a minute.
    bool start(const std::filesystem::path& folder, NginxOptions options = {});
    void stop();
    bool running() const { return m_pid > 0; }
    const std::string& error() const { return m_error; }

    int port() const { return m_port; }
    std::string base_url() const;                    // "http://127.0.0.1:PORT" ("https://" with TLS)
    std::string url(const std::string& path) const;  // base_url() + path ("/" added when missing)

    // The access log so far, one entry per answered request.
    std::vector<NginxRequest> requests() const;
    // Distinct connections that carried the requests so far.
    int connections() const;
    std::filesystem::path access_log_path() const { return m_prefix / "access.log"; }

private:
    bool start_on(int port, const std::filesystem::path& folder);
    std::filesystem::path m_prefix;
    NginxOptions m_options;
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_error;
};

}  // namespace testing_support
