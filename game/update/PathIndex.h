#pragma once
// A flat hash index from a path to a position in the caller's own storage (open addressing,
// linear probing). The lists hold tens of thousands of paths that share long prefixes: a flat
// table keeps each lookup to one hash and, almost always, one string comparison.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

class PathIndex {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Eight bytes at a time, then mixed; paths are short, so this beats a byte-wise hash.
    static std::uint64_t hash(std::string_view key) {
        std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ key.size();
        const char* data = key.data();
        std::size_t left = key.size();
        while (left >= 8) {
            std::uint64_t word;
            std::memcpy(&word, data, 8);
            h = (h ^ word) * 0xbf58476d1ce4e5b9ULL;
            h ^= h >> 31;
            data += 8;
            left -= 8;
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, data, left);
        h = (h ^ tail) * 0x94d049bb133111ebULL;
        h ^= h >> 29;
        h *= 0xbf58476d1ce4e5b9ULL;
        return h ^ (h >> 32);
    }

    // The position stored for key, or npos; key_at(position) gives the key stored there.
    template <class KeyAt>
    std::size_t find(std::string_view key, std::uint64_t h, KeyAt&& key_at) const {
        if (m_slots.empty()) return npos;
        const std::uint32_t tag = tag_of(h);
        for (std::size_t i = start_of(tag);; i = next(i)) {
            const Slot& slot = m_slots[i];
            if (slot.position == 0) return npos;
            if (slot.tag == tag && key_at(slot.position - 1) == key) return slot.position - 1;
        }
    }

    // Stores position for key unless an equal key is stored; returns npos when it stored it,
    // else the position already stored.
    template <class KeyAt>
    std::size_t insert(std::string_view key, std::uint64_t h, std::size_t position, KeyAt&& key_at) {
        return place(key, h, position, key_at, false);
    }
    // Stores position for key, replacing the position stored for an equal key.
    template <class KeyAt>
    void put(std::string_view key, std::uint64_t h, std::size_t position, KeyAt&& key_at) {
        place(key, h, position, key_at, true);
    }

    // Asks the processor to fetch the slot where a lookup of this hash starts. Always inlined:
    // a function whose only effect is a prefetch counts as pure to the optimiser, which then
    // drops every call of it whose result is unused, that is, every call.
    [[gnu::always_inline]] void prefetch(std::uint64_t h) const {
        if (!m_slots.empty()) __builtin_prefetch(&m_slots[start_of(tag_of(h))]);
    }

    // What a loop over many keys asks the processor to fetch for the key it will look up a few
    // keys later, in this order, each once the one before it is there: the slot where the
    // lookup starts, the entry it most likely finds (candidate()), the entry's text.
    enum class Fetch { Slot, Entry, Text };

    // The position in the first slot of this hash's lookup that has the hash's tag, or npos:
    // what find() most likely finds, its key not compared.
    std::size_t candidate(std::uint64_t h) const {
        if (m_slots.empty()) return npos;
        const std::uint32_t tag = tag_of(h);
        for (std::size_t i = start_of(tag);; i = next(i)) {
            const Slot& slot = m_slots[i];
            if (slot.position == 0) return npos;
            if (slot.tag == tag) return slot.position - 1;
        }
    }

    void reserve(std::size_t count) {
        if (full(count)) grow(count);
    }
    void clear() {
        m_slots.clear();
        m_used = 0;
    }

private:
    // Eight bytes a slot: the high half of the hash, which also picks the first slot, and the position.
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t position = 0;  // position + 1; 0: empty
    };
    static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }
    // At most two thirds of the slots are used; the size is not a power of two, so the table
    // stays small, and the tag maps onto it by multiplication.
    bool full(std::size_t count) const { return count * 3 > m_slots.size() * 2; }
    std::size_t start_of(std::uint32_t tag) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(tag) * m_slots.size()) >> 32);
    }
    std::size_t next(std::size_t i) const { return i + 1 == m_slots.size() ? 0 : i + 1; }
    template <class KeyAt>
    std::size_t place(std::string_view key, std::uint64_t h, std::size_t position, KeyAt& key_at, bool replace) {
        if (full(m_used + 1)) grow(m_used + 1);
        const std::uint32_t tag = tag_of(h);
        for (std::size_t i = start_of(tag);; i = next(i)) {
            Slot& slot = m_slots[i];
            if (slot.position == 0) {
                slot = {tag, static_cast<std::uint32_t>(position + 1)};
                ++m_used;
                return npos;
            }
            if (slot.tag == tag && key_at(slot.position - 1) == key) {
                std::size_t existing = slot.position - 1;
                if (replace) slot.position = static_cast<std::uint32_t>(position + 1);
                return existing;
            }
        }
    }
    void grow(std::size_t count) {
        std::size_t size = std::max<std::size_t>(16, count * 3 / 2 + 1);
        if (size < m_slots.size() * 2) size = m_slots.size() * 2;  // growing one by one stays cheap
        std::vector<Slot> old;
        old.swap(m_slots);
        m_slots.assign(size, Slot{});
        for (const Slot& slot : old) {
            if (slot.position == 0) continue;
            std::size_t i = start_of(slot.tag);
            while (m_slots[i].position != 0) i = next(i);
            m_slots[i] = slot;
        }
    }
    std::vector<Slot> m_slots;
    std::size_t m_used = 0;
};
