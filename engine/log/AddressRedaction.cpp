#include "engine/log/AddressRedaction.h"

#include "engine/http/UrlEncoding.h"

namespace engine {

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool ends_address(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

}  // namespace

std::optional<std::string> redacted_addresses(std::string_view text) {
    std::optional<std::string> out;
    std::size_t copied = 0;  // text before this offset is in `out` already
    std::size_t from = 0;
    for (std::size_t marker; (marker = text.find("://", from)) != std::string_view::npos;) {
        std::size_t start = marker;
        while (start > from && is_scheme_char(text[start - 1])) --start;
        std::size_t end = marker + 3;
        while (end < text.size() && !ends_address(text[end])) ++end;
        from = end;
        std::string_view address = text.substr(start, end - start);
        std::string_view authority = address.substr(0, address.find_first_of("/?#", marker - start + 3));
        if (authority.find('@', marker - start + 3) == std::string_view::npos) continue;
        if (!out) out.emplace();
        out->append(text.substr(copied, start - copied));
        out->append(redact_address(address));
        copied = end;
    }
    if (out) out->append(text.substr(copied));
    return out;
}

}  // namespace engine
