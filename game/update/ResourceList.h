#pragma once
// The resource-list format: lines split at line feeds only (a carriage return stays part of
// its line), empty lines skipped, fields split at every ",", no quoting; one version line
// ("version,<version>"), the last of which counts. Here are its shared pieces, the readers of
// the three lists the start-up update compares and the text of the local download record, as
// functions of their text alone. Also the rules a path from a server list must meet before it
// names a file under the data root, used by the client when it reads a list and by the
// publisher when it writes one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/update/OrderedMap.h"
#include "game/update/PathIndex.h"
#include "game/update/ResItem.h"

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

// The field at `index` of the line `fields` were split from; IndexOutOfRangeError giving the
// field's number when the line has fewer (the message never quotes the line).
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
// FormatError otherwise (the message does not quote the text).
std::int64_t parse_size(std::string_view text);

// Why a path from a list may not name a file below the folder it is relative to, or nothing
// when it may: it must be relative, "/"-separated, with no empty, "." or ".." segment, no
// drive letter, backslash, NUL or other control character. Both the start-up update and the
// on-demand refresh check their lists' paths with it.
std::optional<std::string> relative_path_problem(std::string_view path);
// The same for a path below the data root, which also must not name the files the client
// keeps there itself (the local download record, the preferences database, the on-demand
// folder).
std::optional<std::string> path_problem(std::string_view path);

// The text with control characters and backslashes escaped, for log lines and messages.
std::string printable(std::string_view text);

// An upper bound of the entries of a list, to size its tables once.
std::size_t line_count(std::string_view text);

// The resource server's list, kept compactly: its text and, per entry, where the path and
// the MD5 stand in it (an MD5 that had line ends removed is kept aside). A ResItem is made
// only for an entry that is asked for.
class ServerList {
public:
    struct Entry {
        std::uint32_t path, path_size, md5, md5_size;
        std::int64_t size;
    };
    // The version line's version, once one was read.
    std::optional<std::string> version;

    const std::vector<Entry>& entries() const { return m_entries; }
    std::size_t size() const { return m_entries.size(); }
    std::string_view path_of(const Entry& e) const { return m_source.view().substr(e.path, e.path_size); }
    std::string_view md5_of(const Entry& e) const {
        const std::string_view source = m_source.view();
        if (e.md5 < source.size()) return source.substr(e.md5, e.md5_size);
        return std::string_view(m_cleaned).substr(e.md5 - source.size(), e.md5_size);
    }
    // The entry as a ResItem; its address is the base the list was read with, then the path.
    ResItem item_of(const Entry& e) const;
    // The entry for a path, or nullptr.
    const Entry* find(std::string_view path) const;
    // Asks the processor to fetch what find() of a path with this PathIndex::hash reads (the
    // entry's text: its path and MD5).
    [[gnu::always_inline]] void prefetch(std::uint64_t hash, PathIndex::Fetch what) const {
        if (what == PathIndex::Fetch::Slot) return m_index.prefetch(hash);
        const std::size_t at = m_index.candidate(hash);
        if (at == PathIndex::npos) return;
        if (what == PathIndex::Fetch::Entry) return __builtin_prefetch(&m_entries[at]);
        __builtin_prefetch(path_of(m_entries[at]).data());
        __builtin_prefetch(md5_of(m_entries[at]).data());
    }
    // The sum of every entry's size (it fits: the reader refuses a list whose sum does not).
    std::int64_t total_size() const { return m_total_size; }

private:
    friend class ServerListReader;
    ListText m_source;
    std::string m_cleaned;  // MD5s with their line ends removed; their offsets follow the source's
    std::string m_base;
    std::vector<Entry> m_entries;
    PathIndex m_index;  // path -> index in m_entries
    std::int64_t m_total_size = 0;
};

// The readers keep the text they are given and read it in place: the maps and the list hold
// spans of it rather than copies (pass a string by moving it when it is not needed after).
//
// Reads the resource server's list into `list` (emptied first): path, MD5 with every carriage
// return and line feed removed, size as a signed 64-bit decimal; addresses are `base`
// followed by the path. An entry whose path could leave the data root (path_problem) is
// skipped and given to `refused` with the reason. A missing field (IndexOutOfRangeError), a
// size that is not a number or is negative (FormatError), sizes whose sum exceeds the signed
// 64-bit range (ArgumentOutOfRangeError) or a path listed twice (DuplicateKeyError) ends the
// reading at that line; what was read before it stays in `list`. A message names the list and
// the line ("the server's list, line 3: the size is not a decimal integer"), never its text.
void read_server_list(ListText text, std::string base, ServerList& list,
                      const std::function<void(std::string_view path, const std::string& problem)>& refused);
// Reads the packaged list: each entry's path with its MD5, carriage returns and line feeds
// removed, added to `paths`; the version line into `version`. Errors as above.
void read_packaged_list(ListText text, OrderedMap& paths, std::optional<std::string>& version);
// Reads the local download record: each entry's path with its second field unchanged.
void read_local_record(ListText text, OrderedMap& paths, std::optional<std::string>& version);
// The local download record's text: "version," and the version, then "path,MD5" for every
// entry in first-added order; every line ends with a line feed.
std::string record_text(std::string_view version, const OrderedMap& paths);

}  // namespace resource_list
