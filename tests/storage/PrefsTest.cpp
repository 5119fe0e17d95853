/*
 * Runs the preference stores through the same key and value checks, then tests what is special to
 * each kind. The SQLite tests cover durability, file permissions and recovery, where a damaged
 * file is renamed and a new store takes its place. The background store opens another store on a
 * separate thread, and its calls wait for that open and pass on its error. The last test covers
 * the process-wide store, which has to be installed before use. Several SQLite tests close one
 * store before opening the next, so that the values read must come from disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/log/Log.h"
#include "engine/prefs/BackgroundPreferences.h"
#include "engine/prefs/Prefs.h"
#include "engine/prefs/SqlitePreferences.h"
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

// Expects an empty store, since the first loop checks that each key is absent. It leaves "it's"
// with the value "replaced" and "100%_match" removed, and the test that reopens a store relies on
// both.
void check_round_trip(engine::PreferencesStore& store) {
    for (const auto& [key, value] : kTrickyEntries) {
        EXPECT_FALSE(store.has(key)) << key;
        EXPECT_EQ(store.get(key), std::nullopt) << key;
        store.set(key, value);
    }
    // A separate pass after the last write, so that an entry overwritten by a similar key set
    // later would be noticed.
    for (const auto& [key, value] : kTrickyEntries) {
        EXPECT_TRUE(store.has(key)) << key;
        EXPECT_EQ(store.get(key), value) << key;
    }
    store.set("it's", "replaced");
    EXPECT_EQ(store.get("it's"), "replaced");
    store.remove("100%_match");
    // Removing a key that was never set is not an error.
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
    // The removal has to survive the reopen as well, not just the values.
    EXPECT_FALSE(reopened->has("100%_match"));
}

TEST(SqlitePreferences, ValueSetBeforeAbruptExitIsThereAfterwards) {
    TempDir dir;
    const std::string path = dir.str() + "/prefs.sqlite";
    // The temporary store closes at the end of this statement. No connection is open at the fork,
    // which matters because SQLite connections must not be carried into a child process.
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
    // Makes sure the child reached its last line; otherwise missing values would prove nothing
    // about the store.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto store = engine::open_sqlite_preferences(path);
    EXPECT_EQ(store->get("ResVersion"), "1.0.4.0");
    EXPECT_EQ(store->get("AppVersion"), "2.0");
}

TEST(SqlitePreferences, AFreshStoreIsSetUpQuicklyYetCommitsWithAFullSync) {
    // A new file, and an empty one left by a set-up that crashed: both are set up without a
    // sync at each step, and neither may stay that way.
    for (const bool leftover : {false, true}) {
        TempDir dir;
        const std::string path = dir.str() + "/prefs.sqlite";
        // Leaves a file of 0 bytes, which exists but has no database header yet.
        if (leftover) engine::files::write_atomic(path, std::string());
        {
            engine::SqlitePreferences store(path);
            EXPECT_TRUE(store.commits_fully_synced()) << "leftover " << leftover;
            store.set("ResVersion", "1.0.3.0");
            // Checked while the store is open, because SQLite normally deletes the log when the
            // last connection closes.
            EXPECT_TRUE(std::filesystem::exists(path + "-wal")) << "set up with its write-ahead log";
        }
        engine::SqlitePreferences reopened(path);
        // The second open finds a finished database and skips the set-up, so the sync setting is
        // checked on that path as well.
        EXPECT_TRUE(reopened.commits_fully_synced());
        EXPECT_EQ(reopened.get("ResVersion"), "1.0.3.0");
    }
}

TEST(SqlitePreferences, FilesAreOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    const std::string path = dir.str() + "/prefs.sqlite";
    // With a umask of 0 nothing is taken away from the mode a file is created with, so 0600 can
    // come only from the store itself. The umask belongs to the whole process and is put back
    // below.
    mode_t previous = umask(0);
    {
        auto store = engine::open_sqlite_preferences(path);
        // The write makes sure that the log and the shared memory file exist when their modes are
        // read. They hold the same data as the main file, so they need the same protection.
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
    // The content is long enough to hold a database header but does not have one, so the open
    // fails on the content and not on the size.
    const std::string not_a_database = dir.write("notes.sqlite", std::string(4096, 'n'));
    ASSERT_EQ(chmod(not_a_database.c_str(), 0644), 0);
    for (const Case& c :
         {Case{dir.str() + "/missing/prefs.sqlite", "No such file"}, Case{not_a_database, "not a database"}}) {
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
    // The mode is still 0644, although opening a real database tightens it to 0600. A file may be
    // changed only once it is known to be a database.
    ASSERT_EQ(stat(not_a_database.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// The files in a folder whose names start with `prefix`.
std::vector<std::string> files_starting(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> out;
    // The match is anchored at the start of the name: rfind with position 0 does not look any
    // further.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SqlitePreferences, ADamagedStoreIsMovedAsideWithItsBytesAndAFreshOneStarts) {
    // Each damage function ruins the file at the path and returns the exact bytes it left there,
    // so that the copy moved aside can be compared with them.
    struct Case {
        const char* what;
        std::function<std::string(const std::string& path)> damage;  // the bytes left at path
    };
    const Case cases[] = {
        {"not a database at all",
         [](const std::string& path) {
             std::string bytes(4096, 'n');
             engine::files::write_atomic(path, bytes);
             return bytes;
         }},
        {"a sound header over damaged pages",
         [](const std::string& path) {
             {
                 // The block closes the store before the file is read. Until then part of the data
                 // may still be in the write-ahead log and missing from the main file.
                 auto store = engine::open_sqlite_preferences(path);
                 // 200 values of 100 characters take at least 20000 bytes, so the file reaches
                 // well beyond the first 4096 bytes that are kept.
                 for (int i = 0; i < 200; ++i) store->set("key " + std::to_string(i), std::string(100, 'v'));
             }
             std::string bytes = engine::files::read_text(path);
             // The first 4096 bytes, with the header, stay as they are, so the file still looks
             // like a database at first. From there on each byte is the low byte of i * 7: 0 at
             // 4096, 7 at 4097.
             for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
             engine::files::write_atomic(path, bytes);
             return bytes;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.str() + "/prefs.sqlite";
        const std::string bytes = c.damage(path);
        // The plain open reports the damage and repairs nothing. The comparison with the kept copy
        // further down would also show if it had altered the file.
        EXPECT_THROW(engine::open_sqlite_preferences(path), engine::DamagedPreferencesError);

        // Capturing starts after the failed plain open, so the single line expected below belongs
        // to the recovery.
        engine::ScopedCapture log;
        auto store = engine::open_sqlite_preferences_recovering(path);
        store->set("_deviceId", "fresh");
        EXPECT_EQ(store->get("_deviceId"), "fresh");
        // The new store starts empty; entries of the damaged one are not salvaged, even where "key
        // 1" had been stored.
        EXPECT_EQ(store->get("key 1"), std::nullopt);

        // The rest of the name is not fixed by the test, so the copy is found by its prefix.
        // Exactly one must exist.
        auto kept = files_starting(dir.str(), "prefs.sqlite.damaged-");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(engine::files::read_text(dir.str() + "/" + kept[0]), bytes);
        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), 1u);
        const auto& line = lines[0];
        EXPECT_EQ(line.severity, engine::Severity::Error);
        EXPECT_NE(line.text.find(path), std::string::npos) << line.text;
        EXPECT_NE(line.text.find("kept as " + dir.str() + "/" + kept[0]), std::string::npos) << line.text;
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST(SqlitePreferences, OnlyDamageIsSetAsideOtherOpenErrorsStillFail) {
    TempDir dir;
    EXPECT_THROW(engine::open_sqlite_preferences_recovering(dir.str() + "/missing/prefs.sqlite"), engine::IoError);
    // Permission bits do not hold root back, so the rest of the test would have no error to
    // provoke.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    const std::string folder = dir.str() + "/read-only";
    engine::files::create_directories(folder);
    engine::files::write_atomic(folder + "/prefs.sqlite", std::string(4096, 'n'));
    // Without write permission on the folder, no file in it can be renamed or created. The content
    // is damaged, but it cannot be moved aside, so the open has to fail.
    ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
    EXPECT_THROW(engine::open_sqlite_preferences_recovering(folder + "/prefs.sqlite"), engine::IoError);
    // Gives the folder its write permission back, without which its content could not be deleted
    // during clean-up.
    chmod(folder.c_str(), 0700);
    EXPECT_TRUE(files_starting(folder, "prefs.sqlite.damaged-").empty());
}

TEST(SqlitePreferences, ALinkInPlaceOfTheFileNeverChangesWhatItPointsAt) {
    TempDir dir;
    // A sound database elsewhere, readable by all, reached through a link: used, mode kept.
    const std::string elsewhere = dir.str() + "/shared.sqlite";
    engine::open_sqlite_preferences(elsewhere)->set("k", "v");
    ASSERT_EQ(chmod(elsewhere.c_str(), 0644), 0);
    const std::string path = dir.str() + "/prefs.sqlite";
    ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
    // The database is used through the link. Its mode stays as it is, whereas a regular file at
    // the path would be tightened to 0600.
    EXPECT_EQ(engine::open_sqlite_preferences_recovering(path)->get("k"), "v");
    struct stat info {};
    ASSERT_EQ(stat(elsewhere.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // A link to a file that is no database: the link is moved aside, the file stays as it was.
    const std::string notes = dir.write("notes.txt", std::string(4096, 'n'));
    ASSERT_EQ(chmod(notes.c_str(), 0644), 0);
    const std::string other = dir.str() + "/other.sqlite";
    ASSERT_EQ(symlink(notes.c_str(), other.c_str()), 0);
    engine::ScopedCapture log;
    // The write must go to a new file at the path. If the link were still there, it would end up
    // in the notes.
    engine::open_sqlite_preferences_recovering(other)->set("k", "fresh");
    EXPECT_EQ(engine::files::read_text(notes), std::string(4096, 'n'));
    ASSERT_EQ(stat(notes.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    auto kept = files_starting(dir.str(), "other.sqlite.damaged-");
    ASSERT_EQ(kept.size(), 1u);
    // lstat describes the link itself, whereas stat would follow it and report on the notes file.
    ASSERT_EQ(lstat((dir.str() + "/" + kept[0]).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(lstat(other.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "a fresh store of its own";
}

TEST(BackgroundPreferences, CallsWaitForTheOpenWhileReadyNeverDoes) {
    std::promise<void> release;
    // The shared future can be copied into the opener, which a plain future cannot. It holds the
    // open back until the promise is fulfilled, so the test decides when the open ends.
    std::shared_future<void> released = release.get_future().share();
    // Atomic because the opener adds to it on another thread while the test reads it.
    std::atomic<int> opens{0};
    engine::BackgroundPreferences store([released, &opens] {
        ++opens;
        released.wait();
        auto opened = engine::make_memory_preferences();
        opened->set("opened", "yes");
        return opened;
    });
    // Allows an open that starts too early to show up in the counter before it is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(opens.load(), 0) << "nothing is opened before start() or a first call";
    store.start();
    // Starting twice must not open twice; the count of 1 at the end confirms it.
    store.start();
    EXPECT_FALSE(store.ready()) << "the open is held";
    // While the open is still running there is no failure to report, so null does not yet mean
    // success; ready() has to be asked as well.
    EXPECT_EQ(store.failure(), nullptr);
    // A first use before the open ended waits for it, then sees the opened store.
    auto first_use = std::async(std::launch::async, [&store] {
        store.set("k", "v");
        return store.get("opened");
    });
    // Running into the timeout is the expected result: the call is blocked because the open has
    // not ended.
    EXPECT_EQ(first_use.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(first_use.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(first_use.get(), "yes");
    EXPECT_TRUE(store.ready());
    EXPECT_EQ(store.failure(), nullptr);
    EXPECT_TRUE(store.has("k"));
    store.remove("k");
    EXPECT_FALSE(store.has("k"));
    EXPECT_EQ(opens.load(), 1);
}

TEST(BackgroundPreferences, AFailedOpenIsReportedAndEveryCallThrowsItsError) {
    TempDir dir;
    // A folder where the file should be: not damage, so no fresh store replaces it.
    const std::string path = dir.str() + "/prefs.sqlite";
    std::filesystem::create_directories(path);
    engine::BackgroundPreferences store([path] { return engine::open_sqlite_preferences_recovering(path); });
    store.start();
    // Polls for up to 1000 times 10 ms, about 10 seconds, so an open that never ends fails the
    // test instead of hanging it.
    for (int i = 0; i < 1000 && !store.ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A failed open also counts as ready: the flag says that the open has ended, not that it
    // succeeded.
    ASSERT_TRUE(store.ready());
    ASSERT_NE(store.failure(), nullptr);
    try {
        // The failure is kept as an exception pointer, so throwing it again is the way to reach
        // its type and message.
        std::rethrow_exception(store.failure());
    } catch (const engine::IoError& error) {
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
    EXPECT_THROW(store.get("k"), engine::IoError);
    EXPECT_THROW(store.set("k", "v"), engine::IoError);
    // This store is never started; the first call triggers the open. A null result must become an
    // error there, before anything is called through it.
    engine::BackgroundPreferences empty([] { return std::unique_ptr<engine::PreferencesStore>(); });
    EXPECT_THROW(empty.has("k"), engine::IoError) << "an opener that gives nothing fails as an open";
}

TEST(Prefs, StoreThrowsUntilOneIsInstalled) {
    // The installed store is shared by the whole process. Clearing it first makes the test
    // independent of what ran before, and clearing it at the end leaves nothing for later tests.
    engine::Prefs::use(nullptr);
    EXPECT_FALSE(engine::Prefs::installed());
    EXPECT_THROW(engine::Prefs::store(), engine::NullReferenceError);
    engine::Prefs::use(engine::make_memory_preferences());
    engine::Prefs::store().set("k", "v");
    EXPECT_EQ(engine::Prefs::store().get("k"), "v");
    engine::Prefs::use(nullptr);
}

}  // namespace
