#include "game/update/ResourceList.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "engine/core/Errors.h"

namespace resource_list {

void split_fields(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    std::size_t start = 0;
    while (true) {
        std::size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return;
        }
        fields.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

std::string_view field(const std::vector<std::string_view>& fields, std::size_t index, std::string_view line) {
    if (index >= fields.size())
        throw engine::IndexOutOfRangeError("list line \"" + printable(line) + "\" has no field " +
                                           std::to_string(index + 1));
    return fields[index];
}

std::string without_line_ends(std::string_view text) {
    if (!has_line_end(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') out.push_back(c);
    return out;
}

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::int64_t parse_size(std::string_view text) {
    std::string_view trimmed = text;
    while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
    std::string_view digits = trimmed;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        throw engine::FormatError("size \"" + printable(text) + "\" is not a decimal integer");
    return value;
}

std::optional<std::string> path_problem(std::string_view path) {
    if (path.empty()) return "the path is empty";
    if (path.front() == '/') return "the path is absolute";
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        return "the path starts with a drive letter";
    // One pass: characters, and each segment when its "/" (or the end) is reached.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        const unsigned char c = i < path.size() ? static_cast<unsigned char>(path[i]) : '/';
        if (c == '\\') return "the path contains a backslash";
        if (c == 0) return "the path contains a NUL character";
        if (c < 0x20 || c == 0x7f) return "the path contains a control character";
        if (c != '/') continue;
        const std::size_t length = i - start;
        if (length == 0) return "the path has an empty segment";
        if (length <= 2 && path[start] == '.' && (length == 1 || path[start + 1] == '.'))
            return "the path has a \"" + std::string(path.substr(start, length)) + "\" segment";
        if (start == 0 && path.substr(0, length) == "async") return "the path lies in the on-demand folder";
        start = i + 1;
    }
    if (path == "version.txt") return "the path names the local download record";
    if (path.starts_with("prefs.sqlite")) return "the path names the preferences database";
    return std::nullopt;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool is_http_address(std::string_view address) {
    auto lower_starts = [&](std::string_view prefix) {
        if (address.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(address[i])) != prefix[i]) return false;
        return true;
    };
    std::size_t host_start;
    if (lower_starts("http://")) host_start = 7;
    else if (lower_starts("https://")) host_start = 8;
    else return false;
    if (host_start >= address.size()) return false;
    char first = address[host_start];
    if (first == '/' || first == '?' || first == '#') return false;
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace resource_list
