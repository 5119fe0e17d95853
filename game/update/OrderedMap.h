#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/update/PathIndex.h"

// Maps from path to MD5 that keep the order in which keys were first added. Keys and
// values live in one text buffer: a list of tens of thousands of paths costs a few large
// allocations, not several small ones per entry.
class OrderedMap {
public:
    bool has(std::string_view key) const { return find(key) != PathIndex::npos; }
    // The value, or nothing.
    std::optional<std::string_view> get(std::string_view key) const;
    // The same, trying first the entry after the one `hint` names (lists read in the same
    // order then need no hash lookup); `hint` is updated to the entry found.
    std::optional<std::string_view> get(std::string_view key, std::size_t& hint) const;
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
    struct Entry {
        std::uint32_t key, key_size, value, value_size;  // offsets into m_text
        bool erased;
    };
    std::string_view key_of(const Entry& e) const { return std::string_view(m_text).substr(e.key, e.key_size); }
    std::string_view value_of(const Entry& e) const {
        return std::string_view(m_text).substr(e.value, e.value_size);
    }
    std::uint32_t store(std::string_view text);
    bool inside(std::string_view text) const;
    std::size_t find(std::string_view key) const { return find(key, PathIndex::hash(key)); }
    std::size_t find(std::string_view key, std::uint64_t hash) const;
    void append(std::string_view key, std::string_view value, std::uint64_t hash);
    void compact();
    std::string m_text;
    std::vector<Entry> m_entries;
    PathIndex m_index;  // key -> position in m_entries (erased entries stay until compacted)
    std::size_t m_size = 0;
};
