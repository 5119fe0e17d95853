#include "engine/prefs/SqlitePreferences.h"

#include <sqlite3.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "engine/core/Errors.h"
#include "engine/log/Log.h"

namespace engine {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr mode_t kOwnerOnly = 0600;

// Creates the database file owner-only before SQLite sees it: SQLite gives its -wal, -shm and
// -journal files the permissions of the database file. True when the file is new.
bool create_private_file(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EEXIST) return false;  // an existing file is tightened once SQLite accepts it
        throw IoError("cannot open preferences " + path + ": " +
                      std::error_code(errno, std::system_category()).message());
    }
    // Undoes an unusual umask that would leave the owner without access.
    int result = ::fchmod(fd, kOwnerOnly);
    int error = errno;
    ::close(fd);
    if (result != 0)
        throw IoError("cannot restrict preferences " + path + ": " +
                      std::error_code(error, std::system_category()).message());
    return true;
}

bool is_empty_file(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

// Makes what was written to a file durable, through a descriptor of our own.
void sync_file(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw IoError("cannot open " + path + ": " + std::error_code(errno, std::system_category()).message());
    const int result = ::fdatasync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0)
        throw IoError("cannot sync " + path + ": " + std::error_code(error, std::system_category()).message());
}

// A symbolic link is left alone: tightening through it would change the mode of whatever file
// it points at.
void restrict_if_present(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return;
        throw IoError("cannot restrict " + path + ": " + std::error_code(errno, std::system_category()).message());
    }
    struct stat info {};
    int result = ::fstat(fd, &info);
    if (result == 0 && S_ISREG(info.st_mode)) result = ::fchmod(fd, kOwnerOnly);
    int error = errno;
    ::close(fd);
    if (result != 0)
        throw IoError("cannot restrict " + path + ": " + std::error_code(error, std::system_category()).message());
}

bool is_damage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

[[noreturn]] void throw_error(int code, const std::string& message) {
    if (is_damage(code)) throw DamagedPreferencesError(message);
    throw IoError(message);
}

// Resets a cached statement whatever way the caller leaves, so it never holds a read lock or a
// pointer to the caller's key and value.
class Use {
public:
    explicit Use(sqlite3_stmt* statement) : m_statement(statement) {}
    ~Use() {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    sqlite3_stmt* m_statement;
};

}  // namespace

SqlitePreferences::SqlitePreferences(std::string database_path) : m_path(std::move(database_path)) {
    if (m_path.empty()) throw IoError("cannot open preferences: the database path is empty");
    // A new (or empty) file holds nothing to lose: it is set up without the syncs of each step,
    // then synced once, rather than synced at each step of switching it to the write-ahead log
    // and creating its table (seven syncs, a large part of a cold start). Torn by a crash, it
    // fails its checks at the next start and is replaced by a fresh one.
    const bool fresh = create_private_file(m_path) || is_empty_file(m_path);
    int opened = sqlite3_open_v2(m_path.c_str(), &m_db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    try {
        if (opened != SQLITE_OK) {
            if (!m_db) throw IoError("cannot open preferences " + m_path + ": out of memory");
            fail("cannot open");
        }
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, kBusyTimeoutMs);

        if (fresh) run("PRAGMA synchronous=OFF");
        // Write-ahead log with a full sync on each commit: durable, and readers never block.
        sqlite3_stmt* mode = prepare("PRAGMA journal_mode=WAL");
        std::string chosen;
        {
            Use use(mode);
            if (sqlite3_step(mode) == SQLITE_ROW) {
                auto text = sqlite3_column_text(mode, 0);
                if (text) chosen = reinterpret_cast<const char*>(text);
            }
        }
        sqlite3_finalize(mode);
        if (chosen != "wal") run("PRAGMA journal_mode=DELETE");
        run("CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID");
        // The database file's header (which names the log) is made durable here; the log is
        // synced by the first commit, with the table's creation in it.
        if (fresh) sync_file(m_path);
        run("PRAGMA synchronous=FULL");
        check_integrity();
        // Only a file that proved to be a database is tightened: never some other file by mistake.
        restrict_if_present(m_path);
        restrict_if_present(m_path + "-wal");
        restrict_if_present(m_path + "-shm");
        restrict_if_present(m_path + "-journal");

        m_has = prepare("SELECT 1 FROM entries WHERE key = ?1");
        m_get = prepare("SELECT value FROM entries WHERE key = ?1");
        m_set = prepare(
            "INSERT INTO entries (key, value) VALUES (?1, ?2) "
            "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
        m_remove = prepare("DELETE FROM entries WHERE key = ?1");
    } catch (...) {
        close();
        throw;
    }
}

SqlitePreferences::~SqlitePreferences() { close(); }

void SqlitePreferences::close() {
    for (sqlite3_stmt* statement : {m_has, m_get, m_set, m_remove}) sqlite3_finalize(statement);
    m_has = m_get = m_set = m_remove = nullptr;
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
}

void SqlitePreferences::fail(const char* action) const {
    throw_error(sqlite3_extended_errcode(m_db),
                std::string(action) + " preferences " + m_path + ": " + sqlite3_errmsg(m_db));
}

// A file with a sound header and damaged pages opens; its damage shows here, not at some later
// read. The store is small, so the check costs little.
void SqlitePreferences::check_integrity() {
    sqlite3_stmt* check = prepare("PRAGMA quick_check(1)");
    std::string verdict;
    int result;
    {
        Use use(check);
        result = sqlite3_step(check);
        if (result == SQLITE_ROW)
            if (auto text = sqlite3_column_text(check, 0)) verdict = reinterpret_cast<const char*>(text);
        if (result != SQLITE_ROW) result = sqlite3_extended_errcode(m_db);
    }
    sqlite3_finalize(check);
    if (result != SQLITE_ROW) fail("cannot check");
    if (verdict != "ok") throw DamagedPreferencesError("preferences " + m_path + " fail their integrity check");
}

sqlite3_stmt* SqlitePreferences::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        fail("cannot prepare");
    }
    return statement;
}

void SqlitePreferences::run(const char* sql) {
    sqlite3_stmt* statement = prepare(sql);
    int result;
    do {
        result = sqlite3_step(statement);
    } while (result == SQLITE_ROW);
    if (result != SQLITE_DONE) {
        std::string message = std::string("cannot set up preferences ") + m_path + ": " + sqlite3_errmsg(m_db);
        const int code = sqlite3_extended_errcode(m_db);
        sqlite3_finalize(statement);
        throw_error(code, message);
    }
    sqlite3_finalize(statement);
}

namespace {
void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    // The binding lives only until Use resets the statement, so SQLite need not copy it.
    sqlite3_bind_text64(statement, index, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}
}  // namespace

bool SqlitePreferences::has(std::string_view key) {
    std::lock_guard lock(m_mutex);
    Use use(m_has);
    bind_text(m_has, 1, key);
    int result = sqlite3_step(m_has);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    fail("cannot read");
}

std::optional<std::string> SqlitePreferences::get(std::string_view key) {
    std::lock_guard lock(m_mutex);
    Use use(m_get);
    bind_text(m_get, 1, key);
    int result = sqlite3_step(m_get);
    if (result == SQLITE_DONE) return std::nullopt;
    if (result != SQLITE_ROW) fail("cannot read");
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(m_get, 0));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(m_get, 0));
    if (!text) {
        if (sqlite3_errcode(m_db) == SQLITE_NOMEM) fail("cannot read");
        return std::string();
    }
    return std::string(text, size);
}

void SqlitePreferences::set(std::string_view key, std::string_view value) {
    std::lock_guard lock(m_mutex);
    Use use(m_set);
    bind_text(m_set, 1, key);
    bind_text(m_set, 2, value);
    if (sqlite3_step(m_set) != SQLITE_DONE) fail("cannot write");
}

bool SqlitePreferences::commits_fully_synced() {
    std::lock_guard lock(m_mutex);
    sqlite3_stmt* query = prepare("PRAGMA synchronous");
    int level = -1;
    {
        Use use(query);
        if (sqlite3_step(query) == SQLITE_ROW) level = sqlite3_column_int(query, 0);
    }
    sqlite3_finalize(query);
    return level >= 2;  // FULL or EXTRA
}

void SqlitePreferences::remove(std::string_view key) {
    std::lock_guard lock(m_mutex);
    Use use(m_remove);
    bind_text(m_remove, 1, key);
    if (sqlite3_step(m_remove) != SQLITE_DONE) fail("cannot write");
}

std::unique_ptr<PreferencesStore> open_sqlite_preferences(const std::string& database_path) {
    return std::make_unique<SqlitePreferences>(database_path);
}

namespace {

// "<path>.damaged-<local date and time>", with a count when that name is taken.
std::string damaged_name(const std::string& path) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string name = path + ".damaged-" + stamp;
    struct stat info {};
    for (int n = 2; ::lstat(name.c_str(), &info) == 0; ++n) name = path + ".damaged-" + stamp + "-" + std::to_string(n);
    return name;
}

void move_aside(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
        throw IoError("cannot move the damaged preferences " + from +
                      " aside: " + std::error_code(errno, std::system_category()).message());
}

}  // namespace

std::unique_ptr<PreferencesStore> open_sqlite_preferences_recovering(const std::string& database_path) {
    try {
        return open_sqlite_preferences(database_path);
    } catch (const DamagedPreferencesError& error) {
        // The bytes are kept for whoever wants to look; a link is moved, never what it points at.
        const std::string kept = damaged_name(database_path);
        move_aside(database_path, kept);
        for (const char* suffix : {"-wal", "-shm", "-journal"}) move_aside(database_path + suffix, kept + suffix);
        Log::error(std::string(error.what()) + "; kept as " + kept + ", starting a fresh store");
    }
    return open_sqlite_preferences(database_path);
}

}  // namespace engine
