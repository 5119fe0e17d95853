#pragma once
// The preferences store: persisted text entries by key.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/Errors.h"

namespace engine {

// The preferences file exists but is not a sound database (not one at all, or damaged).
struct DamagedPreferencesError : IoError {
    using IoError::IoError;
};

class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;
    virtual bool has(std::string_view key) = 0;
    virtual std::optional<std::string> get(std::string_view key) = 0;
    virtual void set(std::string_view key, std::string_view value) = 0;
    virtual void remove(std::string_view key) = 0;
};

// One SQLite database file (created with owner-only permissions), one table of text entries by
// key, prepared statements only, synchronous durability: a value set before a crash is there
// after it. Errors throw IoError naming the file; a file that is not a sound database throws
// DamagedPreferencesError.
std::unique_ptr<PreferencesStore> open_sqlite_preferences(const std::string& database_path);

// The same, except that a damaged file does not fail every start: it is moved aside (with its
// journal files) under "<name>.damaged-<yyyyMMdd-HHmmss>", an error line says so, and a fresh
// store is started. Other errors (a missing or read-only folder) still throw.
std::unique_ptr<PreferencesStore> open_sqlite_preferences_recovering(const std::string& database_path);

// An in-memory store, for tests.
std::unique_ptr<PreferencesStore> make_memory_preferences();

// The process-wide store the system uses. Prefs::use() installs one (the runner opens the
// SQLite file in the writable data folder); store() throws NullReferenceError when none is set.
class Prefs {
public:
    static void use(std::shared_ptr<PreferencesStore> store);
    static PreferencesStore& store();
    static bool installed();
    // The file name of the database inside the writable data folder.
    static constexpr const char* kFileName = "prefs.sqlite";
};

}  // namespace engine
