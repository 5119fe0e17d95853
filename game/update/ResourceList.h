#pragma once
// Shared pieces of the resource-list format: lines split at line feeds only (a carriage
// return stays part of its line), empty lines skipped, fields split at every ",", no quoting.
// Also the rules a path from a server list must meet before it names a file under the data
// root, used by the client when it reads a list and by the publisher when it writes one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace resource_list {

// Calls on_line(line) for every non-empty line, in order.
template <class OnLine>
void for_each_line(std::string_view text, OnLine&& on_line) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) on_line(text.substr(start, end - start));
        start = end + 1;
    }
}

// Splits a line at every ","; `fields` is reused to spare allocations.
void split_fields(std::string_view line, std::vector<std::string_view>& fields);

// The field at `index`; IndexOutOfRangeError naming the line when the line has fewer.
std::string_view field(const std::vector<std::string_view>& fields, std::size_t index, std::string_view line);

// The text without any carriage return or line feed.
std::string without_line_ends(std::string_view text);
// Whether the text holds a carriage return or a line feed.
inline bool has_line_end(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n') return true;
    return false;
}

// A decimal signed 64-bit number; white space around it is allowed (so "12\r" reads as 12).
// FormatError otherwise.
std::int64_t parse_size(std::string_view text);

// Why a path from a server list may not name a file under the data root, or nothing when it
// may: it must be relative, "/"-separated, with no empty, "." or ".." segment, no backslash,
// NUL or other control character, and must not name the files the client keeps there itself
// (the local download record, the preferences database, the on-demand folder).
std::optional<std::string> path_problem(std::string_view path);

// The text with control characters and backslashes escaped, for log lines and messages.
std::string printable(std::string_view text);

// Whether an address is an absolute http:// or https:// address with a host.
bool is_http_address(std::string_view address);

}  // namespace resource_list
