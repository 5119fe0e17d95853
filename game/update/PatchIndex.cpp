/*
 * Converts a patch index between its text and a sorted vector of entries, and looks patches up in
 * it. Reading and writing share the same field checks and the same ordering key, so what the
 * writer produces meets the reader's rules. The reader goes through the lines once, four headers
 * and then the patch lines, and stops at the first fault with a message, where the writer throws.
 * Lookup is a binary search, so it depends on the order that the reader enforces.
 */
#include "game/update/PatchIndex.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "engine/core/Errors.h"
#include "engine/patch/PatchApplier.h"
#include "game/update/ResourceList.h"

namespace patch_index {

namespace {

using engine::patch::kMaxWindowLog;
using engine::patch::kMinWindowLog;

// Upper-case digits fail, so a digest has one spelling and can be compared as plain text, as
// find() and the ordering do.
bool is_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_list_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxListNameBytes) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// 2 to 4 decimal numbers joined by ".".
bool is_version(std::string_view text) {
    if (text.empty() || text.size() > kMaxVersionBytes) return false;
    int parts = 1;
    bool digit_before = false;
    for (char c : text) {
        if (c == '.') {
            // An empty part ends here: ".1" at its first dot, "1..2" at its second.
            if (!digit_before) return false;
            ++parts;
            digit_before = false;
        } else if (c >= '0' && c <= '9') {
            digit_before = true;
        } else {
            return false;
        }
    }
    return digit_before && parts >= 2 && parts <= 4;
}

// Gives the rule that was broken, worded to follow "expected" in read() and "needs" in write(), or
// nothing when the path meets them all.
std::optional<std::string> path_rule(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes) return "a path of 1 to 1024 bytes";
    if (path.find(',') != std::string_view::npos || path.find(' ') != std::string_view::npos)
        return "a path without ',' or spaces";
    if (resource_list::path_problem(path)) return "a path below the list's folder";
    return std::nullopt;
}

// Decimal, no sign, no leading zero, at most `max`.
std::optional<std::int64_t> number(std::string_view text, std::int64_t max) {
    // The largest signed 64-bit number has 19 digits, so longer text cannot fit. "0" passes while
    // "007" does not.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    // from_chars accepts a leading minus sign, so without this check "-0" would be read as 0.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text of 19 digits can still overflow: 9999999999999999999 is reported through error.
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > max) return std::nullopt;
    return value;
}

// Every space ends a field, so two in a row give an empty field between them, and an empty line
// gives one empty field. A doubled or trailing space therefore changes the field count, which the
// callers check exactly. The views point into the bytes of the line.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t space = line.find(' ', start);
        fields.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return fields;
}

// The tuple refers to the entry's own strings, so it must not outlive the entry. Its order has to
// stay the same as that of the comparison in find().
auto key_of(const Entry& entry) { return std::tie(entry.path, entry.base_md5); }

// Why an entry is outside the format, or nothing.
std::optional<std::string> entry_problem(const Entry& entry) {
    if (auto rule = path_rule(entry.path)) return *rule;
    for (const auto* md5 : {&entry.base_md5, &entry.result_md5, &entry.patch_md5})
        if (!is_hex(*md5, 32)) return std::string("MD5s of 32 lower-case hexadecimal digits");
    for (const auto* sha : {&entry.base_sha256, &entry.result_sha256, &entry.patch_sha256})
        if (!is_hex(*sha, 64)) return std::string("SHA-256s of 64 lower-case hexadecimal digits");
    for (std::int64_t size : {entry.base_size, entry.result_size, entry.patch_size})
        if (size < 0 || size > kMaxFileSize) return std::string("sizes of 0 to 2^40 bytes");
    // read() bounds the window log only from above when it parses the number; the lower bound is
    // enforced here.
    if (entry.window_log < kMinWindowLog || entry.window_log > kMaxWindowLog)
        return std::string("a window log of 10 to 30");
    if (entry.base_md5 == entry.result_md5) return std::string("a base that differs from the result");
    return std::nullopt;
}

class Reader {
public:
    explicit Reader(std::string_view bytes) : m_rest(bytes) {}

    // The next line without its line feed; nothing when the text ends without one.
    std::optional<std::string_view> line() {
        // Counted before the search, so that at() names the expected line even when it is missing.
        ++m_number;
        std::size_t end = m_rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view found = m_rest.substr(0, end);
        m_rest.remove_prefix(end + 1);
        return found;
    }
    bool at_end() const { return m_rest.empty(); }
    // The line read last (or tried to).
    std::string at() const { return "line " + std::to_string(m_number) + ": "; }

private:
    std::string_view m_rest;
    std::size_t m_number = 0;
};

Reading refuse(std::string error) { return Reading{std::nullopt, std::move(error)}; }

}  // namespace

const Entry* PatchIndex::find(std::string_view path, std::string_view base_md5) const {
    auto it = std::lower_bound(
        entries.begin(), entries.end(), std::pair(path, base_md5), [](const Entry& entry, const auto& key) {
            return std::pair<std::string_view, std::string_view>(entry.path, entry.base_md5) < key;
        });
    // The search gives the first entry not below the key, which may belong to another path or
    // base, so both parts are compared again.
    if (it == entries.end() || it->path != path || it->base_md5 != base_md5) return nullptr;
    // The pointer leads into the entries vector and is valid only until that vector changes or
    // goes away.
    return &*it;
}

Reading read(std::string_view bytes) {
    if (bytes.size() > kMaxFileBytes) return refuse("the index is larger than 16 MiB");
    Reader reader(bytes);
    // "name value" with exactly one space, the value checked by `valid`.
    auto header = [&](std::string_view name, auto valid) -> std::optional<std::string_view> {
        auto text = reader.line();
        if (!text) return std::nullopt;
        auto fields = fields_of(*text);
        if (fields.size() != 2 || fields[0] != name || !valid(fields[1])) return std::nullopt;
        return fields[1];
    };
    auto magic = header(kMagic, [](std::string_view value) { return value == std::to_string(kFormat); });
    if (!magic) return refuse(reader.at() + "expected \"tv-patch-index " + std::to_string(kFormat) + "\"");
    auto list = header("list", is_list_name);
    if (!list) return refuse(reader.at() + "expected \"list\" and a list name");
    auto version = header("version", is_version);
    if (!version) return refuse(reader.at() + "expected \"version\" and 2 to 4 numbers joined by \".\"");
    std::optional<std::int64_t> count;
    auto count_text = header("patches", [&](std::string_view value) {
        // Checking the field also stores the number, so count holds a value whenever count_text
        // does.
        count = number(value, static_cast<std::int64_t>(kMaxEntries));
        return count.has_value();
    });
    if (!count_text) return refuse(reader.at() + "expected \"patches\" and a count of at most 65536");

    PatchIndex index;
    index.list_name = std::string(*list);
    index.version = std::string(*version);
    // The count is at most 65536 here, which bounds this allocation whatever the text claims.
    index.entries.reserve(static_cast<std::size_t>(*count));
    for (std::int64_t i = 0; i < *count; ++i) {
        auto text = reader.line();
        if (!text) return refuse(reader.at() + "the index ends before its last patch line");
        auto fields = fields_of(*text);
        if (fields.size() != 12 || (fields[0] != "patch" && fields[0] != "bundle-patch"))
            return refuse(reader.at() + "expected \"patch\" or \"bundle-patch\" and 11 fields");
        Entry entry;
        entry.kind = fields[0] == "patch" ? Kind::Bytes : Kind::Bundle;
        auto size = [&](std::size_t at) { return number(fields[at], kMaxFileSize); };
        auto base_size = size(2), result_size = size(4), patch_size = size(6);
        auto window = number(fields[7], kMaxWindowLog);
        if (!base_size || !result_size || !patch_size || !window)
            return refuse(reader.at() + "sizes of 0 to 2^40 bytes and a window log of 10 to 30");
        // The fields are views into the caller's bytes; copying them lets the index outlive the
        // input.
        entry.base_md5 = std::string(fields[1]);
        entry.base_size = *base_size;
        entry.result_md5 = std::string(fields[3]);
        entry.result_size = *result_size;
        entry.patch_md5 = std::string(fields[5]);
        entry.patch_size = *patch_size;
        entry.window_log = static_cast<int>(*window);
        entry.base_sha256 = std::string(fields[8]);
        entry.result_sha256 = std::string(fields[9]);
        entry.patch_sha256 = std::string(fields[10]);
        entry.path = std::string(fields[11]);
        if (auto problem = entry_problem(entry)) return refuse(reader.at() + "expected " + *problem);
        // Requiring strictly ascending keys rules out disorder and repeats with one comparison
        // against the previous entry, and find() relies on it.
        if (!index.entries.empty() && !(key_of(index.entries.back()) < key_of(entry)))
            return refuse(reader.at() + "patches out of order or given twice");
        index.entries.push_back(std::move(entry));
    }
    if (!reader.at_end()) return refuse("line " + std::to_string(4 + *count + 1) + ": bytes after the last patch line");
    return Reading{std::move(index), {}};
}

std::string write(PatchIndex index) {
    if (!is_list_name(index.list_name)) throw engine::FormatError("patch index: the list name is outside the format");
    if (!is_version(index.version)) throw engine::FormatError("patch index: the version is outside the format");
    if (index.entries.size() > kMaxEntries) throw engine::FormatError("patch index: more than 65536 patches");
    // The index was passed by value, so the caller's order stays as it was. Sorting also puts
    // equal keys side by side, where the loop below finds them by comparing neighbours.
    std::sort(index.entries.begin(), index.entries.end(),
              [](const Entry& a, const Entry& b) { return key_of(a) < key_of(b); });
    std::string text;
    text += std::string(kMagic) + " " + std::to_string(kFormat) + "\n";
    text += "list " + index.list_name + "\n";
    text += "version " + index.version + "\n";
    text += "patches " + std::to_string(index.entries.size()) + "\n";
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        const Entry& entry = index.entries[i];
        if (auto problem = entry_problem(entry))
            throw engine::FormatError("patch index: patch " + std::to_string(i + 1) + " needs " + *problem);
        if (i > 0 && !(key_of(index.entries[i - 1]) < key_of(entry)))
            throw engine::FormatError("patch index: two patches for one path from one base");
        // The order of the fields has to match the positions read() takes them from, with the path
        // last at index 11.
        text += std::string(entry.kind == Kind::Bytes ? "patch " : "bundle-patch ") + entry.base_md5 + " " +
                std::to_string(entry.base_size) + " " + entry.result_md5 + " " + std::to_string(entry.result_size) +
                " " + entry.patch_md5 + " " + std::to_string(entry.patch_size) + " " +
                std::to_string(entry.window_log) + " " + entry.base_sha256 + " " + entry.result_sha256 + " " +
                entry.patch_sha256 + " " + entry.path + "\n";
    }
    // The limit on the count does not ensure this: 65536 entries with paths of 1024 bytes would
    // take 64 MiB for the paths alone.
    if (text.size() > kMaxFileBytes) throw engine::FormatError("patch index: larger than 16 MiB");
    return text;
}

// The entry's path becomes a folder, so the patches from several bases of one file lie side by
// side in it.
std::string patch_path(const Entry& entry) {
    return std::string(kPatchFolder) + "/" + entry.path + "/" + entry.base_md5 + "-" + entry.result_md5 +
           (entry.kind == Kind::Bytes ? ".zst" : ".sealed");
}

}  // namespace patch_index
