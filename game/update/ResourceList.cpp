#include "game/update/ResourceList.h"

#include <algorithm>
#include <array>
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

std::string_view field(const std::vector<std::string_view>& fields, std::size_t index, std::string_view) {
    if (index >= fields.size())
        throw engine::IndexOutOfRangeError("a list line has no field " + std::to_string(index + 1));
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

// The size a field gives, or nothing when it is not a decimal signed 64-bit number.
std::optional<std::int64_t> size_value(std::string_view text) {
    std::string_view digits = text;
    while (!digits.empty() && is_space(digits.front())) digits.remove_prefix(1);
    while (!digits.empty() && is_space(digits.back())) digits.remove_suffix(1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}
}  // namespace

std::int64_t parse_size(std::string_view text) {
    auto value = size_value(text);
    if (!value) throw engine::FormatError("the size is not a decimal integer");
    return *value;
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

// What a byte of a path tells the one-pass check of a list line.
enum PathByte : std::uint8_t { kPlain = 0, kSlash, kComma, kOdd };
constexpr std::array<std::uint8_t, 256> kPathBytes = [] {
    std::array<std::uint8_t, 256> bytes{};
    for (int c = 0; c < 0x20; ++c) bytes[static_cast<std::size_t>(c)] = kOdd;  // line ends too
    bytes[0x7f] = kOdd;
    bytes['\\'] = kOdd;
    bytes['/'] = kSlash;
    bytes[','] = kComma;
    return bytes;
}();

bool plain_segment(const char* begin, const char* end) {
    const auto length = static_cast<std::size_t>(end - begin);
    return length > 0 && !(length <= 2 && begin[0] == '.' && (length == 1 || begin[1] == '.'));
}

// Where the first field of a line ends (its ","), when that field is a path that
// relative_path_problem accepts without a second look; nullptr otherwise. Nothing is built:
// a line this refuses goes to the general reading, which says what is wrong with it.
const char* plain_path_end(const char* at, const char* end) {
    const char* segment = at;
    for (; at < end; ++at) {
        switch (kPathBytes[static_cast<unsigned char>(*at)]) {
            case kPlain:
                continue;
            case kSlash:
                if (!plain_segment(segment, at)) return nullptr;
                segment = at + 1;
                continue;
            case kComma:
                return plain_segment(segment, at) ? at : nullptr;
            default:
                return nullptr;
        }
    }
    return nullptr;
}

// Paths the general reading must look at for reasons other than their bytes: the version line,
// a drive letter, and the names the client keeps below the data root (path_problem).
bool needs_second_look(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':') return true;
    switch (path[0]) {
        case 'v':
            return path.starts_with("version");
        case 'a':
            return path.starts_with("async");
        case 'p':
            return path.starts_with("prefs.sqlite");
        default:
            return false;
    }
}

// Whether none of the 32 bytes at `at` ends a field or a line (",", "\r", "\n"): the MD5 of
// nearly every line, eight bytes at a time.
bool plain_md5_bytes(const char* at) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto holds = [](std::uint64_t word, unsigned char byte) {
        const std::uint64_t x = word ^ (kOnes * byte);
        return (x - kOnes) & ~x & kHighs;
    };
    std::uint64_t found = 0;
    for (int i = 0; i < 4; ++i) {
        std::uint64_t word;
        std::memcpy(&word, at + 8 * i, 8);
        found |= holds(word, ',') | holds(word, '\r') | holds(word, '\n');
    }
    return found == 0;
}

// Where a field that starts at `at` ends: at its "," or at the line's end; `carriage_return`
// tells whether it holds one. An MD5-sized run is passed over in one step.
const char* field_end(const char* at, const char* end, bool& carriage_return) {
    carriage_return = false;
    if (end - at > 32 && plain_md5_bytes(at)) at += 32;
    for (; at < end && *at != ',' && *at != '\n'; ++at) carriage_return |= *at == '\r';
    return at;
}

// Where the line holding `at` ends (its line feed, or the end of the text).
const char* line_end(const char* at, const char* end) {
    const void* feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    return feed ? static_cast<const char*>(feed) : end;
}

const char* next_line(const char* line_end, const char* end) { return line_end == end ? end : line_end + 1; }

// "<list>, line N" for the line holding `at` of a text that starts at `text`: where an error
// message says the fault is, in place of quoting the text. Counted only when a message is made.
std::string place_of(const char* list, const char* text, const char* at) {
    return std::string(list) + ", line " + std::to_string(std::count(text, at, '\n') + 1);
}

// Reads a list's lines from `text`: `plain(at)` takes the line at `at` when it can and says where
// the next line starts (nullptr: it could not); `general(line)` reads any other line.
template <class Plain, class General>
void read_lines(std::string_view text, Plain&& plain, General&& general) {
    const char* at = text.data();
    const char* end = at + text.size();
    while (at < end) {
        if (*at == '\n') {
            ++at;
            continue;
        }
        if (const char* next = plain(at, end)) {
            at = next;
            continue;
        }
        const char* stop = line_end(at, end);
        general(std::string_view(at, static_cast<std::size_t>(stop - at)));
        at = next_line(stop, end);
    }
}

// Index insertions held back a few lines while the slots they go to are fetched: the index of
// a long list is larger than the processor's caches, and each insertion would wait for its
// slot. They are made in list order, and all of them before a line gets the general reading.
class HeldInserts {
public:
    struct Held {
        std::size_t entry;
        std::uint64_t hash;
    };
    template <class Insert>
    void hold(Held held, Insert&& insert) {
        if (m_count == kDepth) insert(take());
        m_ring[(m_first + m_count) % kDepth] = held;
        ++m_count;
    }
    template <class Insert>
    void drain(Insert&& insert) {
        while (m_count > 0) insert(take());
    }
    void forget() { m_count = 0; }

private:
    static constexpr std::size_t kDepth = 16;
    Held take() {
        const Held held = m_ring[m_first];
        m_first = (m_first + 1) % kDepth;
        --m_count;
        return held;
    }
    std::array<Held, kDepth> m_ring{};
    std::size_t m_first = 0;
    std::size_t m_count = 0;
};

// MD5s that had line ends removed are kept aside while a text is read in place (appending to
// the text would move it) and put after it when the reading ends, however it ends.
class CleanedValues {
public:
    // Where the cleaned text will stand, relative to where the kept-aside texts begin.
    std::uint32_t add(std::string_view raw) {
        const std::uint32_t at = offset_of(m_text.size());
        m_text += without_line_ends(raw);
        return at;
    }
    // Appends them to `aside`, whose first byte has the offset `aside_offset`.
    template <class Entries, class Member>
    void place(std::string& aside, std::size_t aside_offset, Entries& entries, Member value) {
        if (m_users.empty()) return;
        const std::uint32_t base = offset_of(aside_offset + aside.size());
        offset_of(aside_offset + aside.size() + m_text.size());
        aside.append(m_text);
        for (std::size_t i : m_users)
            if (i < entries.size()) entries[i].*value += base;
        m_users.clear();
    }
    void used_by(std::size_t entry) { m_users.push_back(entry); }
    std::size_t size() const { return m_text.size(); }

private:
    std::string m_text;
    std::vector<std::size_t> m_users;  // entries whose value is one of these
};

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

// Reads a server list in place in one pass: a line of a plain path, an MD5 and a size of
// digits is taken as it stands; any other line gets the general reading, field by field, which
// gives every error and refusal.
class ServerListReader {
public:
    using Refused = std::function<void(std::string_view path, const std::string& problem)>;

    ServerListReader(ServerList& list, const Refused& refused) : m_list(list), m_refused(refused) {}

    void read(ListText text, std::string base) {
        m_list.m_source = std::move(text);
        m_list.m_cleaned.clear();
        m_list.m_base = std::move(base);
        m_list.version.reset();
        m_list.m_total_size = 0;
        m_list.m_entries.clear();
        m_list.m_index.clear();
        const std::string_view source = m_list.m_source.view();
        const std::size_t lines = line_count(source);
        m_list.m_entries.reserve(lines);
        m_list.m_index.reserve(lines);
        try {
            read_lines(
                source, [this](const char* at, const char* end) { return take_plain(at, end); },
                [this](std::string_view line) {
                    insert_held();
                    take_general(line);
                });
            insert_held();
        } catch (...) {
            m_cleaned.place(m_list.m_cleaned, source.size(), m_list.m_entries, &ServerList::Entry::md5);
            throw;
        }
        m_cleaned.place(m_list.m_cleaned, source.size(), m_list.m_entries, &ServerList::Entry::md5);
    }

private:
    // A line of a plain path, an MD5 and a size of digits, taken as it stands.
    const char* take_plain(const char* begin, const char* end) {
        const char* path_end = plain_path_end(begin, end);
        if (!path_end) return nullptr;
        const std::string_view path(begin, static_cast<std::size_t>(path_end - begin));
        if (needs_second_look(path)) return nullptr;
        const char* md5 = path_end + 1;
        bool carriage_return = false;
        const char* md5_end = field_end(md5, end, carriage_return);
        if (md5_end == end || *md5_end != ',' || carriage_return) return nullptr;
        const char* digit = md5_end + 1;
        const char* digits = digit;
        std::uint64_t size = 0;
        // At most 18 digits: no size of that many overflows, and no sum of a list's sizes does
        // until the check below.
        while (digit < end && digit - digits < 19 && static_cast<unsigned char>(*digit - '0') <= 9)
            size = size * 10 + static_cast<std::uint64_t>(*digit++ - '0');
        if (digit == digits || digit - digits > 18) return nullptr;
        const char* stop = digit;
        if (stop < end && *stop == '\r' && (stop + 1 == end || stop[1] == '\n')) ++stop;  // CRLF
        if (stop < end && *stop != '\n') {
            if (*digit != ',') return nullptr;
            stop = line_end(stop, end);  // further fields are not read
        }
        std::int64_t total = 0;
        if (__builtin_add_overflow(m_list.m_total_size, static_cast<std::int64_t>(size), &total)) return nullptr;
        add(path, offset_in_source(md5), static_cast<std::uint32_t>(md5_end - md5), static_cast<std::int64_t>(size),
            false);
        return next_line(stop, end);
    }

    void take_general(std::string_view line) {
        split_fields(line, m_fields);
        if (m_fields[0] == "version") {
            m_list.version = std::string(field_of(1, line, "is a version line without a version"));
            return;
        }
        std::string_view path = m_fields[0];
        std::string_view md5 = field_of(1, line, "has no MD5");
        const std::optional<std::int64_t> read_size = size_value(field_of(2, line, "has no size"));
        if (!read_size) throw engine::FormatError(place(line.data()) + ": the size is not a decimal integer");
        const std::int64_t size = *read_size;
        if (size < 0) throw engine::FormatError(place(line.data()) + ": the size is negative");
        // The path names a file below the data root: refuse anything that could leave it.
        if (auto problem = path_problem(path)) {
            if (m_refused) m_refused(path, *problem);
            return;
        }
        // The sizes are summed for the download's total: a list whose sum does not fit is refused.
        std::int64_t total = 0;
        if (__builtin_add_overflow(m_list.m_total_size, size, &total))
            throw engine::ArgumentOutOfRangeError("the sizes of the list add up to more than " +
                                                  std::to_string(INT64_MAX) + " bytes");
        if (!has_line_end(md5)) {
            add(path, offset_in_source(md5.data()), static_cast<std::uint32_t>(md5.size()), size, false);
        } else {
            const std::size_t before = m_cleaned.size();
            const std::uint32_t at = m_cleaned.add(md5);
            add(path, at, static_cast<std::uint32_t>(m_cleaned.size() - before), size, true);
        }
    }

    void add(std::string_view path, std::uint32_t md5, std::uint32_t md5_size, std::int64_t size, bool cleaned) {
        ServerList::Entry entry{};
        entry.path = offset_in_source(path.data());
        entry.path_size = static_cast<std::uint32_t>(path.size());
        entry.md5 = md5;
        entry.md5_size = md5_size;
        entry.size = size;
        m_list.m_entries.push_back(entry);
        if (cleaned) m_cleaned.used_by(m_list.m_entries.size() - 1);
        m_list.m_total_size += size;
        const std::uint64_t hash = PathIndex::hash(path);
        m_list.m_index.prefetch(hash);
        m_held.hold({m_list.m_entries.size() - 1, hash}, [this](HeldInserts::Held held) { insert(held); });
    }

    void insert(HeldInserts::Held held) {
        auto& entries = m_list.m_entries;
        const std::string_view text = m_list.m_source.view();
        auto path_at = [&entries, text](std::size_t i) { return text.substr(entries[i].path, entries[i].path_size); };
        const std::string_view path = path_at(held.entry);
        if (m_list.m_index.insert(path, held.hash, held.entry, path_at) == PathIndex::npos) return;
        // The reading ends at this line: the lines after it that were taken go again.
        const std::string message = place(path.data()) + ": the path is listed a second time";
        m_held.forget();
        entries.resize(held.entry);
        m_list.m_total_size = 0;
        for (const auto& kept : entries) m_list.m_total_size += kept.size;
        throw engine::DuplicateKeyError(message);
    }

    void insert_held() {
        m_held.drain([this](HeldInserts::Held held) { insert(held); });
    }

    std::string place(const char* at) const { return place_of("the server's list", m_list.m_source.view().data(), at); }
    // The field at `index` of `line`; IndexOutOfRangeError "<place>: the line <missing>" without it.
    std::string_view field_of(std::size_t index, std::string_view line, const char* missing) const {
        if (index >= m_fields.size()) throw engine::IndexOutOfRangeError(place(line.data()) + ": the line " + missing);
        return m_fields[index];
    }

    std::uint32_t offset_in_source(const char* at) const {
        return offset_of(static_cast<std::size_t>(at - m_list.m_source.view().data()));
    }

    ServerList& m_list;
    const Refused& m_refused;
    std::vector<std::string_view> m_fields;
    CleanedValues m_cleaned;
    HeldInserts m_held;
};

void read_server_list(ListText text, std::string base, ServerList& list,
                      const std::function<void(std::string_view path, const std::string& problem)>& refused) {
    ServerListReader(list, refused).read(std::move(text), std::move(base));
}

// Reads a list of "path,value" lines into an ordered map in place, the same way: a line whose
// value needs no cleaning is taken as it stands, any other gets the general reading.
class MapListReader {
public:
    enum class Values { Cleaned, AsTheyStand };

    // `list` names the list in error messages.
    MapListReader(OrderedMap& map, std::optional<std::string>& version, Values values, const char* list)
        : m_map(map), m_version(version), m_values(values), m_list(list) {}

    void read(ListText text) {
        const std::size_t source_size = m_map.m_source.view().size();
        std::string_view all;
        if (m_map.m_entries.empty() && m_map.m_text.empty() && source_size == 0) {
            m_map.m_source = std::move(text);
            all = m_map.m_source.view();
            m_origin_offset = 0;
        } else {
            m_origin_offset = source_size + m_map.m_text.size();
            m_map.m_text.append(text.view());
            all = std::string_view(m_map.m_text).substr(m_origin_offset - source_size);
        }
        m_origin = all.data();
        const std::size_t lines = line_count(all);
        m_map.m_entries.reserve(m_map.m_entries.size() + lines);
        m_map.m_index.reserve(m_map.m_entries.size() + lines);
        const std::size_t aside_offset = m_map.m_source.view().size();
        try {
            read_lines(
                all, [this](const char* at, const char* end) { return take_plain(at, end); },
                [this](std::string_view line) {
                    insert_held();
                    take_general(line);
                });
            insert_held();
        } catch (...) {
            m_cleaned.place(m_map.m_text, aside_offset, m_map.m_entries, &OrderedMap::Entry::value);
            throw;
        }
        m_cleaned.place(m_map.m_text, aside_offset, m_map.m_entries, &OrderedMap::Entry::value);
    }

private:
    // A line of a key and a value that needs no cleaning, taken as it stands.
    const char* take_plain(const char* begin, const char* end) {
        const char* comma = begin;
        while (comma < end && *comma != ',' && *comma != '\n') ++comma;
        if (comma == end || *comma != ',') return nullptr;
        const std::string_view key(begin, static_cast<std::size_t>(comma - begin));
        if (key == "version") return nullptr;
        const char* value = comma + 1;
        bool carriage_return = false;
        const char* value_end = field_end(value, end, carriage_return);
        const char* stop = value_end < end && *value_end == ',' ? line_end(value_end, end) : value_end;
        if (m_values == Values::Cleaned && carriage_return) {
            // A list written with CRLF: the carriage return that ends the value is left out.
            if (value_end[-1] == '\r') --value_end;
            for (const char* at = value; at < value_end; ++at)
                if (*at == '\r') return nullptr;
        }
        add(key, value, value_end);
        return next_line(stop, end);
    }

    void take_general(std::string_view line) {
        split_fields(line, m_fields);
        if (m_fields[0] == "version") {
            m_version = std::string(field_of(1, line, "is a version line without a version"));
            return;
        }
        std::string_view value = field_of(1, line, "has no MD5");
        if (m_values == Values::AsTheyStand || !has_line_end(value)) {
            add(m_fields[0], value.data(), value.data() + value.size());
            return;
        }
        const std::size_t before = m_cleaned.size();
        const std::uint32_t at = m_cleaned.add(value);
        add_entry(m_fields[0], at, static_cast<std::uint32_t>(m_cleaned.size() - before));
        m_cleaned.used_by(m_map.m_entries.size() - 1);
    }

    void add(std::string_view key, const char* value, const char* value_end) {
        add_entry(key, offset_of(value), static_cast<std::uint32_t>(value_end - value));
    }

    // As OrderedMap::add: a key that is there already is an error, unless it was erased.
    void add_entry(std::string_view key, std::uint32_t value, std::uint32_t value_size) {
        OrderedMap::Entry entry{};
        entry.key = offset_of(key.data());
        entry.key_size = static_cast<std::uint32_t>(key.size());
        entry.value = value;
        entry.value_size = value_size;
        entry.erased = false;
        m_map.m_entries.push_back(entry);
        const std::uint64_t hash = PathIndex::hash(key);
        m_map.m_index.prefetch(hash);
        m_held.hold({m_map.m_entries.size() - 1, hash}, [this](HeldInserts::Held held) { insert(held); });
    }

    // As OrderedMap::add: a key that is there already is an error, unless it was erased.
    void insert(HeldInserts::Held held) {
        auto& entries = m_map.m_entries;
        auto key_at = [this](std::size_t i) { return m_map.key_of(m_map.m_entries[i]); };
        const std::string_view key = key_at(held.entry);
        const std::size_t existing = m_map.m_index.insert(key, held.hash, held.entry, key_at);
        if (existing != PathIndex::npos) {
            if (!entries[existing].erased) {
                // The reading ends at this line: the lines after it that were taken go again.
                const std::string message = place(key.data()) + ": the path is listed a second time";
                m_held.forget();
                entries.resize(held.entry);
                throw engine::DuplicateKeyError(message);
            }
            m_map.m_index.put(key, held.hash, held.entry, key_at);
        }
        ++m_map.m_size;
    }

    void insert_held() {
        m_held.drain([this](HeldInserts::Held held) { insert(held); });
    }

    std::string place(const char* at) const { return place_of(m_list, m_origin, at); }
    // The field at `index` of `line`; IndexOutOfRangeError "<place>: the line <missing>" without it.
    std::string_view field_of(std::size_t index, std::string_view line, const char* missing) const {
        if (index >= m_fields.size()) throw engine::IndexOutOfRangeError(place(line.data()) + ": the line " + missing);
        return m_fields[index];
    }

    // The offset of a byte of the text being read, in the map's offsets.
    std::uint32_t offset_of(const char* at) const {
        return resource_list::offset_of(m_origin_offset + static_cast<std::size_t>(at - m_origin));
    }

    OrderedMap& m_map;
    const char* m_origin = nullptr;   // the first byte of the text being read
    std::size_t m_origin_offset = 0;  // and its offset
    std::optional<std::string>& m_version;
    Values m_values;
    const char* m_list;
    std::vector<std::string_view> m_fields;
    CleanedValues m_cleaned;
    HeldInserts m_held;
};

void read_packaged_list(ListText text, OrderedMap& paths, std::optional<std::string>& version) {
    MapListReader(paths, version, MapListReader::Values::Cleaned, "the packaged list").read(std::move(text));
}

void read_local_record(ListText text, OrderedMap& paths, std::optional<std::string>& version) {
    MapListReader(paths, version, MapListReader::Values::AsTheyStand, "the local download record")
        .read(std::move(text));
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
