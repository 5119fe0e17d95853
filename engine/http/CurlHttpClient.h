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
// Result kinds: a transfer that cannot connect, resolve, times out or loses its connection is a
// connection error; an HTTP status of 400 or more is a protocol error and keeps the body; a body
// shorter than its Content-Length or one that cannot be stored is a data-processing error.
// Every failure has a non-empty error text. Main thread only.
#include <memory>
#include <string>

#include "engine/http/HttpClient.h"

namespace engine {

struct CurlHttpOptions {
    // A PEM file of certificate authorities trusted instead of the system's (tests with their
    // own authority). Verification itself cannot be turned off.
    std::string ca_file;
};

std::unique_ptr<HttpClient> make_curl_http_client(CurlHttpOptions options);

}  // namespace engine
