/*
 * Keeps entries in insertion order, their keys and values held as 32-bit offsets into one run of
 * text: the source list first, m_text behind it. The index leads from a key to its entry's
 * position. Erasing only marks an entry, so positions stay valid until erase_all rebuilds the map
 * through compact. Growth of m_text or a rebuild can leave views handed out earlier dangling.
 */
#include "game/update/OrderedMap.h"

#include "engine/core/Errors.h"
#include "game/update/ResourceList.h"

namespace {
std::uint32_t offset_of(std::size_t value) {
    if (value > 0xffffffffu) throw engine::ArgumentOutOfRangeError("a resource list larger than 4 GiB");
    return static_cast<std::uint32_t>(value);
}
}  // namespace

ListText::ListText(std::string text) {
    // The string moves to its shared home before the view is taken: a short string may keep its
    // characters inside the object, so a view of the parameter would dangle.
    auto owned = std::make_shared<const std::string>(std::move(text));
    m_view = *owned;
    m_owner = std::move(owned);
}

std::uint32_t OrderedMap::store(std::string_view text) {
    const std::size_t before = m_source.view().size();
    std::uint32_t at = offset_of(before + m_text.size());
    // The end must fit in 32 bits too, and is checked before anything is appended. With a 100-byte
    // source and 20 bytes in m_text, the new text gets offset 120, which span turns back into 20.
    offset_of(before + m_text.size() + text.size());
    m_text.append(text);
    return at;
}

std::size_t OrderedMap::find(std::string_view key, std::uint64_t hash) const {
    std::size_t position = m_index.find(key, hash, [this](std::size_t i) { return key_of(m_entries[i]); });
    // The index still knows erased keys, so a hit on one is reported as missing.
    return position != PathIndex::npos && !m_entries[position].erased ? position : PathIndex::npos;
}

std::optional<std::string_view> OrderedMap::get(std::string_view key) const {
    std::size_t position = find(key);
    if (position == PathIndex::npos) return std::nullopt;
    return value_of(m_entries[position]);
}

std::optional<std::string_view> OrderedMap::get(std::string_view key, std::size_t& hint) const {
    std::size_t next = hint + 1;
    // The key is compared, so a stale hint costs only the hash lookup below. A hint of 4 tries
    // entry 5.
    if (next < m_entries.size() && !m_entries[next].erased && key_of(m_entries[next]) == key) {
        hint = next;
        return value_of(m_entries[next]);
    }
    std::size_t position = find(key);
    if (position == PathIndex::npos) return std::nullopt;
    hint = position;
    return value_of(m_entries[position]);
}

// The caller has made sure that the key is not live and that neither view lies in m_text, which
// store may reallocate.
void OrderedMap::append(std::string_view key, std::string_view value, std::uint64_t hash) {
    Entry entry{};
    entry.key_size = static_cast<std::uint32_t>(key.size());
    entry.key = store(key);
    entry.value_size = static_cast<std::uint32_t>(value.size());
    entry.value = store(value);
    entry.erased = false;
    m_entries.push_back(entry);
    m_index.put(key_of(entry), hash, m_entries.size() - 1, [this](std::size_t i) { return key_of(m_entries[i]); });
    ++m_size;
}

void OrderedMap::set(std::string_view key, std::string_view value) {
    if (inside(key) || inside(value)) {
        set(std::string(key), std::string(value));
        return;
    }
    std::uint64_t hash = PathIndex::hash(key);
    std::size_t position = find(key, hash);
    if (position == PathIndex::npos) {
        append(key, value, hash);
        return;
    }
    Entry& entry = m_entries[position];
    if (value_of(entry) == value) return;
    // The old value's bytes stay behind in the text until compact; the entry keeps its place in
    // the order.
    entry.value_size = static_cast<std::uint32_t>(value.size());
    entry.value = store(value);
}

// Views into m_source count as outside, since that text does not move when m_text grows.
bool OrderedMap::inside(std::string_view text) const {
    return !m_text.empty() && text.data() >= m_text.data() && text.data() < m_text.data() + m_text.size();
}

void OrderedMap::add(std::string_view key, std::string_view value) {
    if (inside(key) || inside(value)) {  // views into the buffer would not survive its growth
        add(std::string(key), std::string(value));
        return;
    }
    // One probe: the entry goes in first and comes out again when the key was there.
    Entry entry{};
    entry.key_size = static_cast<std::uint32_t>(key.size());
    entry.key = store(key);
    entry.value_size = static_cast<std::uint32_t>(value.size());
    entry.value = store(value);
    entry.erased = false;
    m_entries.push_back(entry);
    const std::string_view stored = key_of(entry);
    std::size_t existing = m_index.insert(stored, PathIndex::hash(stored), m_entries.size() - 1,
                                          [this](std::size_t i) { return key_of(m_entries[i]); });
    if (existing == PathIndex::npos) {
        ++m_size;
        return;
    }
    m_entries.pop_back();
    // Cuts off the key and value just stored before the throw below, so a refused add leaves the
    // entries and text as they were: offset 120 with a 100-byte source cuts m_text back to 20.
    m_text.resize(entry.key - m_source.view().size());
    if (!m_entries[existing].erased)
        throw engine::DuplicateKeyError("an item with the same key has already been added: " +
                                        resource_list::printable(key));
    // The key was erased before: it comes back as a new entry at the end.
    append(key, value, PathIndex::hash(key));
}

void OrderedMap::erase(std::string_view key) { erase_all({std::string(key)}); }

void OrderedMap::erase_all(const std::vector<std::string>& drop) {
    for (const auto& key : drop) {
        // A key named twice is not found the second time, so m_size drops once.
        std::size_t position = find(key);
        if (position == PathIndex::npos) continue;
        m_entries[position].erased = true;
        --m_size;
    }
    // Rebuilds once erased entries outnumber live ones by more than 16: with 100 live, from 217
    // entries on.
    if (m_entries.size() > 2 * m_size + 16) compact();
}

// Copies the live entries into a map without a source, so this map's hold on the list text ends as
// well.
void OrderedMap::compact() {
    OrderedMap kept;
    kept.reserve(m_size, m_source.view().size() + m_text.size());
    for_each([&kept](std::string_view key, std::string_view value) { kept.add(key, value); });
    *this = std::move(kept);
}

void OrderedMap::clear() {
    m_source = ListText();
    m_text.clear();
    m_entries.clear();
    m_index.clear();
    m_size = 0;
}

void OrderedMap::reserve(std::size_t count, std::size_t bytes) {
    m_entries.reserve(count);
    m_index.reserve(count);
    if (bytes) m_text.reserve(bytes);
}

std::vector<std::string> OrderedMap::keys() const {
    std::vector<std::string> out;
    out.reserve(m_size);
    for_each([&out](std::string_view key, std::string_view) { out.emplace_back(key); });
    return out;
}
