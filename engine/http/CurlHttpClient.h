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
//
// The client is a library of its own (lib/libengine_http_curl.so, target engine_http_curl) that
// the engine does not link, so that a program loads libcurl and its libraries only when it uses
// them: link it to call these, or let the engine load it (engine/http/LoadingHttpClient.h).
#include <memory>

#include "engine/http/CurlHttpOptions.h"
#include "engine/http/HttpClient.h"

namespace engine {

std::unique_ptr<HttpClient> make_curl_http_client(CurlHttpOptions options);
std::unique_ptr<HttpClient> make_curl_http_client();

}  // namespace engine
