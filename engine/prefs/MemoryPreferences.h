#pragma once
// Preferences kept in memory only: for tests and for runs that must leave nothing behind.
#include <map>
#include <mutex>
#include <string>

#include "engine/prefs/Prefs.h"

namespace engine {

class MemoryPreferences final : public PreferencesStore {
public:
    bool has(std::string_view key) override;
    std::optional<std::string> get(std::string_view key) override;
    void set(std::string_view key, std::string_view value) override;
    void remove(std::string_view key) override;

private:
    std::mutex m_mutex;
    std::map<std::string, std::string, std::less<>> m_entries;
};

}  // namespace engine
