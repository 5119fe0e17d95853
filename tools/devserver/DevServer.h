#pragma once
// The development server: the game server's version-check route and a static resource server
// for a published folder, on 127.0.0.1 only, with fault switches for tests.
//   GET  /tv3update, /qvx/tv3update   signed version check -> {"code":0,"ecp":..,"data":..}
//   GET  <static prefix><path>        files of the published folder, with ETag and
//                                     Last-Modified; a Range from a byte (with If-Range)
//                                     answers 206 with the rest, the whole file (200) when
//                                     the validator differs, 416 past the end
//   GET  /__faults                    the fault rules and the attempt counts per path
//   POST /__faults                    replaces the rules (JSON body) and resets the counts
//   DELETE /__faults                  clears them
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/devserver/Faults.h"

namespace devserver {

struct Options {
    int port = 0;                          // 0: a free port
    std::string request_salt = " tvsalt";  // the deployment's signature salt
    bool check_sign = true;
    std::string resource_url;  // the "url" announced; empty: this server's static prefix
    std::string static_dir;    // empty: no static files
    std::string static_prefix = "/res/";
    std::string status = "1";
    int ecp = 0;
    // Enciphers the answer's payload when ecp is 1 (the host profile's cipher).
    std::function<std::string(const std::string&)> encipher;
    std::vector<FaultRule> faults;
    bool log_requests = false;  // one line per request on standard error
};

class DevServer {
public:
    explicit DevServer(Options options);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Binds 127.0.0.1 and serves on a background thread; throws std::runtime_error on failure.
    void start();
    void stop();

    int port() const;
    std::string base_url() const;      // "http://127.0.0.1:PORT"
    std::string resource_url() const;  // what the version check announces
    FaultTable& faults();
    // Body bytes of static files sent so far for a request path (what a client fetched again).
    std::uint64_t bytes_sent(const std::string& path) const;
    // The requests for a static file's path so far, in order: the Range asked for ("" when
    // none) and the status answered.
    struct StaticRequest {
        std::string range;
        int status = 0;
    };
    std::vector<StaticRequest> static_requests(const std::string& path) const;

    // The signature the client computes for a route and its query values.
    static std::string sign(const std::string& route, const std::string& version, const std::string& channel,
                            const std::string& device, const std::string& time, const std::string& nonce,
                            const std::string& salt);
    // Whether a raw query ("a=1&b=2", not decoded) carries a valid signature for the route.
    static bool query_signed(const std::string& route, const std::string& raw_query, const std::string& salt);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace devserver
