/*
 * Keeps entries in a map, with each operation holding one mutex from lookup to result.
 */
#include "engine/prefs/MemoryPreferences.h"

namespace engine {

bool MemoryPreferences::has(std::string_view key) {
    std::lock_guard lock(m_mutex);
    return m_entries.find(key) != m_entries.end();
}

std::optional<std::string> MemoryPreferences::get(std::string_view key) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return std::nullopt;
    // A copy, so it stays valid after the lock is released and the entry changes.
    return it->second;
}

void MemoryPreferences::set(std::string_view key, std::string_view value) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(key);
    // The key string is built only for a new entry; lookups compare the view directly.
    if (it == m_entries.end()) m_entries.emplace(std::string(key), std::string(value));
    else it->second.assign(value);
}

void MemoryPreferences::remove(std::string_view key) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(key);
    if (it != m_entries.end()) m_entries.erase(it);
}

std::unique_ptr<PreferencesStore> make_memory_preferences() { return std::make_unique<MemoryPreferences>(); }

}  // namespace engine
