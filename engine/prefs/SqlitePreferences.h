#pragma once
// Preferences in one SQLite database file: one table of text entries by key. The file (and the
// journal files SQLite derives from it) is readable by the owner only. Every write is committed
// with a full sync before it returns, so a value set before a crash is there after it.
// Statements are prepared once and reused; errors throw IoError naming the file and SQLite's
// reason, never a value.
#include <mutex>
#include <string>

#include "engine/prefs/Prefs.h"

struct sqlite3;
struct sqlite3_stmt;

namespace engine {

class SqlitePreferences final : public PreferencesStore {
public:
    explicit SqlitePreferences(std::string database_path);
    ~SqlitePreferences() override;
    SqlitePreferences(const SqlitePreferences&) = delete;
    SqlitePreferences& operator=(const SqlitePreferences&) = delete;

    bool has(std::string_view key) override;
    std::optional<std::string> get(std::string_view key) override;
    void set(std::string_view key, std::string_view value) override;
    void remove(std::string_view key) override;

    const std::string& path() const { return m_path; }
    // Whether each commit is synced in full (what a set relies on), as the connection says.
    bool commits_fully_synced();

private:
    [[noreturn]] void fail(const char* action) const;
    sqlite3_stmt* prepare(const char* sql);
    void run(const char* sql);
    void check_integrity();
    void close();

    std::string m_path;
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_has = nullptr;
    sqlite3_stmt* m_get = nullptr;
    sqlite3_stmt* m_set = nullptr;
    sqlite3_stmt* m_remove = nullptr;
};

}  // namespace engine
