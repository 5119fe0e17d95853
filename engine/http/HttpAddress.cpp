/*
 * Checks the text of web addresses without resolving or normalising anything. Both public checks
 * first measure the scheme, where a length of 0 means refusal. The loose one then looks only at
 * the first character after it and scans for forbidden bytes, while the strict one cuts the fixed
 * path off the end and requires the whole remainder to be a valid authority. No state is kept
 * between calls.
 */
#include "engine/http/HttpAddress.h"

#include <cctype>
#include <cstddef>

namespace engine {

namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the scheme and "://" that start the address, or 0 when it starts with neither
// "http://" nor "https://" (nor, with HttpsOnly, with the latter).
std::size_t scheme_length(std::string_view address, bool any_case, HttpSchemes schemes) {
    auto starts = [&](std::string_view prefix) {
        if (address.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            const char c = address[i];
            // Only the address's character is folded, so the prefix must be given in lower case.
            // The cast matters because tolower is undefined for negative char values.
            if (c != prefix[i] && !(any_case && std::tolower(static_cast<unsigned char>(c)) == prefix[i])) return false;
        }
        return true;
    };
    if (schemes == HttpSchemes::HttpOrHttps && starts("http://")) return 7;
    if (starts("https://")) return 8;
    return 0;
}

// host[:port]: a host name or IPv4 address, or a bracketed IPv6 address; a port of 1..65535.
bool is_authority(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : text.substr(1, close - 1))
            if (!is_hex(c) && c != ':' && c != '.') return false;
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) {
            port = rest.substr(1);
            if (port.empty()) return false;
        }
        // The bracketed host was checked above; only the port is left for the shared check below.
        host = {};
    } else {
        auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            // An empty port means "none given" further down, so "host:" has to be refused here.
            if (port.empty()) return false;
        }
        if (host.empty()) return false;
        for (char c : host)
            if (!is_ascii_alnum(c) && c != '-' && c != '.') return false;
        if (host.front() == '.' || host.front() == '-') return false;
    }
    if (!port.empty()) {
        // Five digits keep the value at 99999 or less, so it cannot overflow; "00080" passes as
        // 80.
        if (port.size() > 5) return false;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return false;
    }
    return true;
}

}  // namespace

bool is_http_address(std::string_view address) {
    const std::size_t host_start = scheme_length(address, true, HttpSchemes::HttpOrHttps);
    if (host_start == 0 || host_start >= address.size()) return false;
    const char first = address[host_start];
    if (first == '/' || first == '?' || first == '#') return false;
    // Unsigned, so bytes from 0x80 up pass instead of comparing as negative.
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

bool is_http_base_address(std::string_view address, std::string_view path, HttpSchemes schemes) {
    const std::size_t scheme = scheme_length(address, false, schemes);
    if (scheme == 0) return false;
    address.remove_prefix(scheme);
    // The size test comes first because the subtraction would wrap. With path "/api",
    // "host:8443/api" leaves "host:8443".
    if (address.size() < path.size() || address.substr(address.size() - path.size()) != path) return false;
    return is_authority(address.substr(0, address.size() - path.size()));
}

}  // namespace engine
