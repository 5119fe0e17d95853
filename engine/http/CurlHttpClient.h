#pragma once
// The HTTP client over libcurl. One multi handle per client, pumped once per frame and never
// blocking; finished easy handles go back to a pool, and the multi handle's connection cache
// keeps connections alive between requests to the same server.
//
// Addresses: "http://" and "https://" reach servers (certificates and host names are always
// verified), "file://" and absolute paths ("/...") read local files (a missing file or a folder
// is a connection error). Other schemes and texts without a scheme are refused,
// and redirects (at most 5) may only lead to http or https. Bytes a URL cannot carry are
// percent-encoded before sending (engine/http/UrlEncoding.h).
//
// Result kinds: a transfer that cannot connect, resolve, times out, stalls or loses its
// connection is a connection error; an HTTP status of 400 or more is a protocol error and keeps
// the body; a body shorter than its Content-Length, one larger than the request's cap or one
// that cannot be stored is a data-processing error. Every failure has a non-empty error text;
// the ones the client makes itself name the address (without user information).
//
// Limits: every transfer has a connect time-out and a stall watchdog (the request's own, else
// the client's defaults below). The watchdog reads the client's time source, once per pump: a
// transfer that received fewer than the minimum bytes (headers and body) over the window ends
// as a failed attempt. A connection that answered with bytes the previous response did not
// announce is not trusted again: a request whose answer on a reused connection is garbage is
// sent once more on a fresh one. Main thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/http/HttpClient.h"
#include "engine/time/Clock.h"

namespace engine {

struct CurlHttpOptions {
    // A PEM file of certificate authorities trusted instead of the system's (tests with their
    // own authority). Verification itself cannot be turned off.
    std::string ca_file;
    // The clock of the stall watchdog; default: the steady clock. The engine passes its own.
    std::shared_ptr<TimeSource> time_source;
    // Defaults for requests that set no limit of their own.
    double connect_timeout_seconds = 10;
    std::uint64_t stall_bytes = 1024;
    double stall_seconds = 30;
};

std::unique_ptr<HttpClient> make_curl_http_client(CurlHttpOptions options);

}  // namespace engine
