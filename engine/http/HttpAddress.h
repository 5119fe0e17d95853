#pragma once
// The one check of http:// and https:// addresses, in its two strengths: the loose form an
// address from a server's answer must have, and the exact base form of a deployment's server
// addresses (scheme, host and port, a fixed path).
#include <string_view>

namespace engine {

enum class HttpSchemes { HttpOrHttps, HttpsOnly };

// An absolute http:// or https:// address (the scheme in either case) with a host: something
// after the scheme that is not a path, a query or a fragment, and no space or control byte.
bool is_http_address(std::string_view address);

// Exactly "http://" or "https://" (lower case; only the latter with HttpsOnly), then host[:port]
// and then `path` (which may be empty): a host name or IPv4 address or a bracketed IPv6
// address, and a port of 1..65535.
bool is_http_base_address(std::string_view address, std::string_view path,
                          HttpSchemes schemes = HttpSchemes::HttpOrHttps);

}  // namespace engine
