#include "game/update/ResourceList.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <cstring>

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

std::optional<std::string> relative_path_problem(std::string_view path) {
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
        start = i + 1;
    }
    return std::nullopt;
}

std::optional<std::string> path_problem(std::string_view path) {
    if (auto problem = relative_path_problem(path)) return problem;
    if (path.substr(0, path.find('/')) == "async") return "the path lies in the on-demand folder";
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

std::size_t line_count(std::string_view text) {
    std::size_t count = 1;
    const char* end = text.data() + text.size();
    for (const char* at = text.data(); at < end; ++at) {
        at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (!at) break;
        ++count;
    }
    return count;
}

namespace {
std::uint32_t offset_of(std::size_t value) {
    if (value > 0xffffffffu) throw engine::ArgumentOutOfRangeError("a resource list larger than 4 GiB");
    return static_cast<std::uint32_t>(value);
}
}  // namespace

ResItem ServerList::item_of(const Entry& e) const {
    ResItem item;
    item.res_path = std::string(path_of(e));
    item.res_md5 = std::string(md5_of(e));
    item.res_url = m_base + *item.res_path;
    item.res_size = e.size;
    return item;
}

const ServerList::Entry* ServerList::find(std::string_view path) const {
    std::size_t at = m_index.find(path, PathIndex::hash(path), [this](std::size_t i) { return path_of(m_entries[i]); });
    return at == PathIndex::npos ? nullptr : &m_entries[at];
}

void read_server_list(std::string_view text, std::string base, ServerList& list,
                      const std::function<void(std::string_view path, const std::string& problem)>& refused) {
    // The entries are offsets into this copy of the text, read from the caller's text, so the
    // cleaned MD5s appended to the copy move nothing being read.
    list.m_text.assign(text);
    list.m_base = std::move(base);
    list.version.reset();
    list.m_total_size = 0;
    list.m_entries.clear();
    list.m_index.clear();
    const std::size_t lines = line_count(text);
    list.m_entries.reserve(lines);
    list.m_index.reserve(lines);
    auto path_at = [&list](std::size_t i) { return list.path_of(list.m_entries[i]); };

    std::vector<std::string_view> fields;
    for_each_line(text, [&](std::string_view line) {
        split_fields(line, fields);
        if (fields[0] == "version") {
            list.version = std::string(field(fields, 1, line));
            return;
        }
        std::string_view path = fields[0];
        std::string_view md5 = field(fields, 1, line);
        std::int64_t size = parse_size(field(fields, 2, line));
        if (size < 0) throw engine::FormatError("size \"" + printable(field(fields, 2, line)) + "\" is negative");
        // The path names a file below the data root: refuse anything that could leave it.
        if (auto problem = path_problem(path)) {
            if (refused) refused(path, *problem);
            return;
        }
        ServerList::Entry entry{};
        entry.path = offset_of(static_cast<std::size_t>(path.data() - text.data()));
        entry.path_size = static_cast<std::uint32_t>(path.size());
        if (!has_line_end(md5)) {
            entry.md5 = offset_of(static_cast<std::size_t>(md5.data() - text.data()));
            entry.md5_size = static_cast<std::uint32_t>(md5.size());
        } else {
            // Stored after the text, which never moves the entries' offsets.
            std::string clean = without_line_ends(md5);
            entry.md5 = offset_of(list.m_text.size());
            entry.md5_size = static_cast<std::uint32_t>(clean.size());
            list.m_text.append(clean);
        }
        entry.size = size;
        // The sizes are summed for the download's total: a list whose sum does not fit is refused.
        if (__builtin_add_overflow(list.m_total_size, size, &list.m_total_size))
            throw engine::ArgumentOutOfRangeError("the sizes of the list add up to more than " +
                                                  std::to_string(INT64_MAX) + " bytes");
        list.m_entries.push_back(entry);
        if (list.m_index.insert(path, PathIndex::hash(path), list.m_entries.size() - 1, path_at) != PathIndex::npos) {
            list.m_entries.pop_back();
            throw engine::DuplicateKeyError("an item with the same key has already been added: " + printable(path));
        }
    });
}

void read_packaged_list(std::string_view text, OrderedMap& paths, std::optional<std::string>& version) {
    paths.reserve(paths.size() + line_count(text), text.size());
    std::vector<std::string_view> fields;
    for_each_line(text, [&](std::string_view line) {
        split_fields(line, fields);
        if (fields[0] == "version") {
            version = std::string(field(fields, 1, line));
            return;
        }
        std::string_view md5 = field(fields, 1, line);
        if (!has_line_end(md5)) paths.add(fields[0], md5);
        else paths.add(fields[0], without_line_ends(md5));
    });
}

void read_local_record(std::string_view text, OrderedMap& paths, std::optional<std::string>& version) {
    std::vector<std::string_view> fields;
    for_each_line(text, [&](std::string_view line) {
        split_fields(line, fields);
        if (fields[0] == "version") {
            version = std::string(field(fields, 1, line));
            return;
        }
        paths.add(fields[0], field(fields, 1, line));
    });
}

std::string record_text(std::string_view version, const OrderedMap& paths) {
    std::string text = "version,";
    text.append(version).append("\n");
    paths.for_each([&text](std::string_view key, std::string_view value) {
        text.append(key).append(",").append(value).append("\n");
    });
    return text;
}

}  // namespace resource_list
