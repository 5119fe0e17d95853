// The update's store on a temporary data folder: a received file is put in place only when
// committed; the first failure is reported once with its operation and path, and nothing is
// stored after it; folders are made only inside the root, links followed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/fs/Files.h"
#include "game/update/UpdateStore.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

class UpdateStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<UpdateStore> make_store() {
        return std::make_unique<UpdateStore>(
            root(), [this](const UpdateStore::Failure& failure) { reported.push_back(failure); });
    }
    std::string root() const { return dir.str() + "/data"; }
    // Receives `bytes` for `path` as the download does; false when the store refused.
    static bool receive(UpdateStore& store, const std::string& path, const std::string& bytes) {
        auto sink = store.stage(path, static_cast<std::int64_t>(bytes.size()));
        if (!sink) return false;
        sink->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        auto result = store.finish(*sink);
        return result && store.commit(*sink);
    }
    static void settle(UpdateStore& store) {
        for (int i = 0; i < 60000 && !store.idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(store.idle());
    }

    TempDir dir;
    std::vector<UpdateStore::Failure> reported;
};

TEST_F(UpdateStoreTest, CommittedFilesLandWholeInTheirFolders) {
    auto store = make_store();
    ASSERT_TRUE(receive(*store, "appres/deep/a.bin", "first"));
    ASSERT_TRUE(receive(*store, "b.bin", "second"));
    settle(*store);
    EXPECT_TRUE(store->sound());
    EXPECT_EQ(engine::files::read_text(root() + "/appres/deep/a.bin"), "first");
    EXPECT_EQ(engine::files::read_text(root() + "/b.bin"), "second");
    EXPECT_TRUE(reported.empty());
}

TEST_F(UpdateStoreTest, TheFirstFailureIsReportedOnceWithItsOperationAndPathAndNothingIsStoredAfterIt) {
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> fault;  // makes "appres/x.bin" fail
        const char* operation;
        std::string path;  // relative to the root
    };
    const std::vector<Case> cases = {
        {"a folder in the file's place", [](const std::string& r) { fs::create_directories(r + "/appres/x.bin/keep"); },
         "commit", "appres/x.bin"},
        {"a file in the folder's place",
         [](const std::string& r) {
             fs::create_directories(r);
             engine::files::write_atomic(r + "/appres", std::string("a file"));
         },
         "create folder", "appres/x.bin"},
        {"a link leading out of the root",
         [this](const std::string& r) {
             fs::create_directories(r);
             fs::create_directories(dir.str() + "/outside");
             fs::create_directory_symlink(dir.str() + "/outside", r + "/appres");
         },
         "create folder", "appres/x.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::remove_all(dir.str() + "/outside");
        reported.clear();
        c.fault(root());
        auto store = make_store();
        const bool handed_over = receive(*store, "appres/x.bin", "x");
        settle(*store);
        EXPECT_FALSE(store->sound());
        EXPECT_FALSE(store->sound());  // asked again: still failed, not reported again
        EXPECT_FALSE(receive(*store, "later.bin", "later")) << "a file after the failure was taken";
        EXPECT_FALSE(store->write("later2.bin", {'l'}));
        settle(*store);
        ASSERT_EQ(reported.size(), 1u) << handed_over;
        EXPECT_EQ(reported[0].operation, c.operation);
        EXPECT_EQ(reported[0].path, root() + "/" + c.path);
        EXPECT_EQ(reported[0].describe(), reported[0].reason + " (" + c.operation + " " + root() + "/" + c.path + ")");
        EXPECT_FALSE(fs::exists(root() + "/later.bin"));
        EXPECT_FALSE(fs::exists(root() + "/later2.bin"));
        EXPECT_FALSE(fs::exists(dir.str() + "/outside/x.bin"));
    }
}

TEST_F(UpdateStoreTest, BeginMakesTheFilesFoldersInsideTheRootOffTheFrameThread) {
    fs::create_directories(root());
    fs::create_directories(dir.str() + "/outside");
    fs::create_directory_symlink(dir.str() + "/outside", root() + "/out");
    std::vector<ResItem> items(3);
    items[0].res_path = "appres/new/a.bin";
    items[1].res_path = "deep/er/b.bin";
    items[2].res_path = "out/made/c.bin";  // through a link that leads out of the root
    auto store = make_store();
    ASSERT_TRUE(store->begin("version.txt", items, OrderedMap{}));
    // Nothing is staged: only the worker can make them.
    for (int i = 0; i < 5000 && !(fs::is_directory(root() + "/appres/new") && fs::is_directory(root() + "/deep/er"));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fs::is_directory(root() + "/appres/new"));
    EXPECT_TRUE(fs::is_directory(root() + "/deep/er"));
    ASSERT_TRUE(receive(*store, "appres/new/a.bin", "first"));
    EXPECT_FALSE(receive(*store, "out/made/c.bin", "outside")) << "a folder through a link out is refused";
    settle(*store);
    EXPECT_EQ(engine::files::read_text(root() + "/appres/new/a.bin"), "first");
    EXPECT_FALSE(fs::exists(dir.str() + "/outside/made"));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].operation, "create folder");
}

TEST_F(UpdateStoreTest, BeginDropsARecordThatListsAReplacedFileAndAbandonedTemporaries) {
    fs::create_directories(root() + "/appres");
    engine::files::write_atomic(root() + "/version.txt", std::string("version,1.0\nappres/a.bin,x\n"));
    // What a killed process leaves beside a file it was writing.
    engine::files::write_atomic(root() + "/appres/.a.bin.tmp-999999-0-abcdefgh", std::string("torn"));
    // ...and beside the note of a resumable download's kept bytes.
    engine::files::write_atomic(root() + "/appres/..a.bin.part-of.tmp-999999-0-abcdefgh", std::string("{"));
    OrderedMap recorded;
    recorded.add("appres/a.bin", "x");
    ResItem other;
    other.res_path = "appres/b.bin";
    auto store = make_store();
    ASSERT_TRUE(store->begin("version.txt", {other}, recorded));
    EXPECT_TRUE(fs::exists(root() + "/version.txt")) << "nothing it lists is replaced";
    ResItem replaced;
    replaced.res_path = "appres/a.bin";
    ASSERT_TRUE(store->begin("version.txt", {replaced}, recorded));
    EXPECT_FALSE(fs::exists(root() + "/version.txt"));
    EXPECT_FALSE(fs::exists(root() + "/appres/.a.bin.tmp-999999-0-abcdefgh"));
    EXPECT_FALSE(fs::exists(root() + "/appres/..a.bin.part-of.tmp-999999-0-abcdefgh"));
}

}  // namespace
