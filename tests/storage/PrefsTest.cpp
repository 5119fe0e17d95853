#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/core/Errors.h"
#include "engine/prefs/Prefs.h"
#include "support/TestPaths.h"

namespace {

using testing_support::TempDir;

// Keys and values that break naive quoting or pattern matching.
const std::vector<std::pair<std::string, std::string>> kTrickyEntries = {
    {"_deviceId", "3f2a-device"},
    {"he said \"hi\"", "value with \"quotes\""},
    {"it's", "o'clock"},
    {"k; DROP TABLE entries; --", "v; DELETE FROM entries; --"},
    {"100%_match", "%_%"},
    {"100abmatch", "matches 100%_match as a pattern"},
    {"ключ/键/🔑", "значение/值"},
    {"empty value", ""},
    {"", "empty key"},
    {"appres/hybrid/game.dll.bytes", std::string(100000, 'x')},
};

void check_round_trip(engine::PreferencesStore& store) {
    for (const auto& [key, value] : kTrickyEntries) {
        EXPECT_FALSE(store.has(key)) << key;
        EXPECT_EQ(store.get(key), std::nullopt) << key;
        store.set(key, value);
    }
    for (const auto& [key, value] : kTrickyEntries) {
        EXPECT_TRUE(store.has(key)) << key;
        EXPECT_EQ(store.get(key), value) << key;
    }
    store.set("it's", "replaced");
    EXPECT_EQ(store.get("it's"), "replaced");
    store.remove("100%_match");
    store.remove("never set");
    EXPECT_FALSE(store.has("100%_match"));
    // A key is never a pattern: its look-alike neighbour stays.
    EXPECT_TRUE(store.has("100abmatch"));
    EXPECT_EQ(store.get("_deviceId"), "3f2a-device");
}

TEST(MemoryPreferences, StoresTrickyKeysAndValues) {
    auto store = engine::make_memory_preferences();
    check_round_trip(*store);
}

TEST(SqlitePreferences, StoresTrickyKeysAndKeepsThemAcrossReopen) {
    TempDir dir;
    const std::string path = dir.str() + "/prefs.sqlite";
    {
        auto store = engine::open_sqlite_preferences(path);
        check_round_trip(*store);
    }
    auto reopened = engine::open_sqlite_preferences(path);
    EXPECT_EQ(reopened->get("it's"), "replaced");
    EXPECT_EQ(reopened->get("ключ/键/🔑"), "значение/值");
    EXPECT_EQ(reopened->get(""), "empty key");
    EXPECT_EQ(reopened->get("empty value"), "");
    EXPECT_FALSE(reopened->has("100%_match"));
}

TEST(SqlitePreferences, ValueSetBeforeAbruptExitIsThereAfterwards) {
    TempDir dir;
    const std::string path = dir.str() + "/prefs.sqlite";
    engine::open_sqlite_preferences(path)->set("ResVersion", "1.0.3.0");

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Leaves without closing the database or running any destructor.
        auto* store = engine::open_sqlite_preferences(path).release();
        store->set("ResVersion", "1.0.4.0");
        store->set("AppVersion", "2.0");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto store = engine::open_sqlite_preferences(path);
    EXPECT_EQ(store->get("ResVersion"), "1.0.4.0");
    EXPECT_EQ(store->get("AppVersion"), "2.0");
}

TEST(SqlitePreferences, FilesAreOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    const std::string path = dir.str() + "/prefs.sqlite";
    mode_t previous = umask(0);
    {
        auto store = engine::open_sqlite_preferences(path);
        store->set("PlayerInfo.yid", "42");
        for (const std::string suffix : {"", "-wal", "-shm"}) {
            struct stat info {};
            ASSERT_EQ(stat((path + suffix).c_str(), &info), 0) << suffix;
            EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix;
        }
    }
    umask(previous);

    // An existing file with wider permissions is tightened when opened.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    auto store = engine::open_sqlite_preferences(path);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(store->get("PlayerInfo.yid"), "42");
}

TEST(SqlitePreferences, OpenErrorsNameTheFileAndTheReason) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::string not_a_database = dir.write("notes.sqlite", std::string(4096, 'n'));
    ASSERT_EQ(chmod(not_a_database.c_str(), 0644), 0);
    for (const Case& c : {Case{dir.str() + "/missing/prefs.sqlite", "No such file"},
                          Case{not_a_database, "not a database"}}) {
        try {
            engine::open_sqlite_preferences(c.path);
            ADD_FAILURE() << "opened " << c.path;
        } catch (const engine::IoError& e) {
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    // A file that is not a database keeps its permissions.
    struct stat info {};
    ASSERT_EQ(stat(not_a_database.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(Prefs, StoreThrowsUntilOneIsInstalled) {
    engine::Prefs::use(nullptr);
    EXPECT_FALSE(engine::Prefs::installed());
    EXPECT_THROW(engine::Prefs::store(), engine::NullReferenceError);
    engine::Prefs::use(engine::make_memory_preferences());
    engine::Prefs::store().set("k", "v");
    EXPECT_EQ(engine::Prefs::store().get("k"), "v");
    engine::Prefs::use(nullptr);
}

}  // namespace
