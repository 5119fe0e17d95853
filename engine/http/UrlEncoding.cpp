/*
 * Escapes addresses for sending and cuts them up for logs and comparison. percent_encode() does
 * the escaping under a caller's byte test, which encode_url() supplies. redact_address() and
 * origin_of() find the authority the same way, from "://" to the first '/', '?' or '#', and
 * neither checks that the address is valid.
 */
#include "engine/http/UrlEncoding.h"

namespace engine {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool needs_escape(unsigned char c) {
    // Bytes from 0x80 up count too, so UTF-8 text is escaped byte by byte: C3 A9 becomes %C3%A9.
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '\\':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string percent_encode(std::string_view text, bool (*escape)(unsigned char byte), bool keep_escapes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool starts_escape =
            c == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2]);
        // Only the '%' is copied here; its two digits go through the next rounds, so `escape` must
        // let hex digits pass.
        if (keep_escapes && starts_escape) {
            out += '%';
        } else if (escape(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string encode_url(std::string_view address) {
    // "a b%20c%" becomes "a%20b%20c%25": the whole escape stays, the lone '%' is escaped.
    return percent_encode(
        address, [](unsigned char c) { return c == '%' || needs_escape(c); }, true);
}

std::string redact_address(std::string_view address) {
    const std::size_t scheme = address.find("://");
    if (scheme == std::string_view::npos) return std::string(address);
    const std::size_t authority = scheme + 3;
    std::size_t end = address.find_first_of("/?#", authority);
    if (end == std::string_view::npos) end = address.size();
    const std::size_t at = address.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(address);
    std::string out(address.substr(0, authority));
    out += "***";
    out += address.substr(at);
    return out;
}

std::string origin_of(std::string_view address) {
    const std::size_t scheme = address.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return {};
    const std::size_t authority = scheme + 3;
    std::size_t end = address.find_first_of("/?#", authority);
    if (end == std::string_view::npos) end = address.size();
    std::size_t host = address.substr(0, end).rfind('@');
    host = host == std::string_view::npos || host < authority ? authority : host + 1;
    std::string out;
    for (char c : address.substr(0, authority)) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (char c : address.substr(host, end - host)) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

}  // namespace engine
