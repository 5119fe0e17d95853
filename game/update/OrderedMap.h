#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/update/PathIndex.h"

namespace resource_list {
class MapListReader;
}

// The text a list was read from, kept whole for as long as what was read from it: a string
// given to the reader, or a view with the owner that keeps it alive (a file mapped read-only,
// say), so that a list read from a file costs no copy of it.
class ListText {
public:
    ListText() = default;
    ListText(std::string text);
    ListText(const char* text) : ListText(std::string(text)) {}
    ListText(std::string_view view, std::shared_ptr<const void> owner) : m_view(view), m_owner(std::move(owner)) {}
    std::string_view view() const { return m_view; }

private:
    std::string_view m_view;
    std::shared_ptr<const void> m_owner;
};

// Maps from path to MD5 that keep the order in which keys were first added. Keys and
// values live in one text buffer, or in the text of the list the map was read from: a list
// of tens of thousands of paths costs a few large allocations, not several small ones per entry.
class OrderedMap {
public:
    bool has(std::string_view key) const { return find(key) != PathIndex::npos; }
    // The value, or nothing.
    std::optional<std::string_view> get(std::string_view key) const;
    // The same, trying first the entry after the one `hint` names (lists read in the same
    // order then need no hash lookup); `hint` is updated to the entry found.
    std::optional<std::string_view> get(std::string_view key, std::size_t& hint) const;
    // Ask the processor to fetch what get() of a key with this PathIndex::hash reads (the
    // entry's key and value), and the key of the entry at `position` (get(key, hint) compares
    // the one after `hint` first): a loop over a long list asks a few entries ahead.
    [[gnu::always_inline]] void prefetch(std::uint64_t hash, PathIndex::Fetch what) const {
        if (what == PathIndex::Fetch::Slot) return m_index.prefetch(hash);
        const std::size_t at = m_index.candidate(hash);
        if (at == PathIndex::npos) return;
        if (what == PathIndex::Fetch::Entry) return __builtin_prefetch(&m_entries[at]);
        __builtin_prefetch(key_of(m_entries[at]).data());
        __builtin_prefetch(value_of(m_entries[at]).data());
    }
    [[gnu::always_inline]] void prefetch_entry(std::size_t position) const {
        if (position < m_entries.size()) __builtin_prefetch(key_of(m_entries[position]).data());
    }
    void set(std::string_view key, std::string_view value);  // add or replace
    // Adds a new key; DuplicateKeyError when it is there already.
    void add(std::string_view key, std::string_view value);
    void erase(std::string_view key);
    // Erases every key that `drop` names.
    void erase_all(const std::vector<std::string>& drop);
    void clear();
    // Room for `count` entries whose keys and values take `bytes` together.
    void reserve(std::size_t count, std::size_t bytes = 0);
    std::size_t size() const { return m_size; }
    // The keys in the order in which they were first added.
    std::vector<std::string> keys() const;
    // Calls visit(key, value) (string views) for every entry in that order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const auto& entry : m_entries)
            if (!entry.erased) visit(key_of(entry), value_of(entry));
    }

private:
    friend class resource_list::MapListReader;  // reads a list's text in place into the map
    struct Entry {
        std::uint32_t key, key_size, value, value_size;  // offsets into m_text
        bool erased;
    };
    // Offsets below the source's size are in the source, the others in m_text after it.
    std::string_view span(std::uint32_t offset, std::uint32_t size) const {
        const std::string_view source = m_source.view();
        if (offset < source.size()) return source.substr(offset, size);
        return std::string_view(m_text).substr(offset - source.size(), size);
    }
    std::string_view key_of(const Entry& e) const { return span(e.key, e.key_size); }
    std::string_view value_of(const Entry& e) const { return span(e.value, e.value_size); }
    std::uint32_t store(std::string_view text);
    bool inside(std::string_view text) const;
    std::size_t find(std::string_view key) const { return find(key, PathIndex::hash(key)); }
    std::size_t find(std::string_view key, std::uint64_t hash) const;
    void append(std::string_view key, std::string_view value, std::uint64_t hash);
    void compact();
    ListText m_source;  // the list the map was read from, in place
    std::string m_text;
    std::vector<Entry> m_entries;
    PathIndex m_index;  // key -> position in m_entries (erased entries stay until compacted)
    std::size_t m_size = 0;
};
