// "publish upload" against a WebDAV remote on 127.0.0.1: the order of the requests the
// remote saw, a reader polling the remote meanwhile that never finds a list naming a missing
// file, the purge hook's input, and pruning.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "game/update/PatchIndex.h"
#include "game/update/ResourceList.h"
#include "support/TestPaths.h"
#include "tests/patch/PatchFixtures.h"
#include "support/WebdavRemote.h"
#include "tools/upload/ProcessRunner.h"

namespace patch_tests {
namespace {

namespace fs = std::filesystem;

// Publishes several versions into local folders, uploads them one after another to a local WebDAV
// server, and checks both the requests it received and the files it ended up with. The Upload
// fixture owns the temporary directory and the server and wraps the two publish commands. While an
// upload runs, Reader polls the same server from its own thread and records whatever a list or
// index names but the server lacks. Its findings may be read only after stop() has joined that
// thread.
std::string publish_path() { return std::string(TORVA_BINARY_DIR) + "/bin/publish"; }

// The caller gives the subcommand as the first argument, since these tests use both "lists" and
// "upload".
tools::ProcessResult publish(std::vector<std::string> args) {
    args.insert(args.begin(), publish_path());
    return tools::run_process(args, {.timeout_seconds = 180});
}

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A file that cannot be opened reads as an empty string, so where a file must be absent the tests
// ask fs::exists instead.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes the first field of each line except the version line. The paths are copied into strings,
// so the result does not depend on how long the text lives.
std::vector<std::string> list_paths(const std::string& text) {
    std::vector<std::string> paths;
    std::vector<std::string_view> fields;
    resource_list::for_each_line(text, [&](std::string_view line) {
        resource_list::split_fields(line, fields);
        if (fields[0] != "version") paths.emplace_back(fields[0]);
    });
    return paths;
}

// Polls the remote as a client would: the list, then every file it names, and the patch index
// and every patch it names. Each list version seen is counted; each missing file recorded.
class Reader {
public:
    // The thread starts in the constructor body, after every member has been initialised, because
    // loop() uses the flag, the deadline and the mutex at once.
    explicit Reader(int port) : m_client("127.0.0.1", port) {
        m_client.set_connection_timeout(2);
        m_client.set_read_timeout(5);
        m_thread = std::thread([this] { loop(); });
    }
    ~Reader() { stop(); }
    // Can be called more than once: the test stops the reader before looking at its findings and
    // the destructor calls this again, when joinable() is already false. A pass in progress is
    // finished first, with one request per remaining path, so this may take a moment.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Waits (bounded for a hang only) until the reader has seen a list of this version.
    bool sees(const std::string& version_line) {
        std::unique_lock lock(m_mutex);
        // Waiting releases the mutex, so loop() can add versions meanwhile. The limit of 120
        // seconds lies within the reader's own deadline of 240. The line to wait for is the first
        // line of the list, for example "version,1.2".
        return m_seen.wait_for(lock, std::chrono::seconds(120), [&] { return m_versions.count(version_line) > 0; });
    }
    // Filled by the reader's thread without the mutex, so it must not be read before stop() has
    // returned.
    std::set<std::string> missing;

private:
    // The remote's answer for a path. A request that got no answer at all (a time-out on a busy
    // machine) says nothing about the remote: it is asked again, within the reader's deadline.
    httplib::Result get(const std::string& path) {
        for (;;) {
            auto answer = m_client.Get(("/pub/" + path).c_str());
            // Any answer ends the loop, a 404 included. An empty result therefore means that the
            // reader was stopped or its deadline has passed.
            if (answer || m_stop || std::chrono::steady_clock::now() > m_deadline) return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool has(const std::string& path) {
        auto answer = get(path);
        return !answer || answer->status == 200;  // no answer: stopped, not a missing file
    }
    void loop() {
        while (!m_stop && std::chrono::steady_clock::now() < m_deadline) {
            auto list = get("Version.txt");
            // No answer means stopped or past the deadline, so the loop condition ends the loop at
            // its next check.
            if (!list) continue;
            // A missing list counts as a fault of the remote, so a Reader may be started only
            // after a first upload has put a list there.
            if (list->status != 200) {
                missing.insert("Version.txt");
                continue;
            }
            {
                // The lock covers the insertion alone. It is released before the waiting test is
                // woken and before the many requests that follow, so sees() is not held up by the
                // network.
                std::lock_guard lock(m_mutex);
                m_versions.insert(list->body.substr(0, list->body.find('\n')));
            }
            m_seen.notify_all();
            // The files are requested after the list was fetched, so the list may have been
            // replaced meanwhile. Files of the list served before must therefore survive an upload
            // too.
            for (const auto& path : list_paths(list->body))
                if (!has(path)) missing.insert(path + " named by " + list->body.substr(0, list->body.find('\n')));
            auto index = get("Version.txt.patches");
            // An index that is absent is accepted, since a publication may have none. One that is
            // there must be complete, and each patch it names must be there as well.
            if (index && index->status == 200) {
                auto reading = patch_index::read(index->body);
                if (!reading.ok()) missing.insert("a whole patch index");
                else
                    for (const auto& entry : reading.index->entries)
                        if (!has(patch_index::patch_path(entry))) missing.insert(patch_index::patch_path(entry));
            }
        }
    }
    httplib::Client m_client;
    const std::chrono::steady_clock::time_point m_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(240);
    std::mutex m_mutex;
    std::condition_variable m_seen;
    // Versions stay in the set once seen, so sees() succeeds even if the reader has moved on to a
    // later pass.
    std::set<std::string> m_versions;
    // Set by the test's thread and read by the reader's, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class Upload : public ::testing::Test {
protected:
    void SetUp() override {
        // Where the server cannot be started the test is skipped with the reason, and its body
        // does not run.
        if (!server.start(dir.path() / "webdav")) GTEST_SKIP() << server.error();
    }
    // Publishes resources r<n> into server<n> with patches from the earlier folders.
    void publish_version(int n, std::vector<std::string> previous) {
        // The threshold of 1000 bytes lets game.bytes get patches and keeps the tiny text files
        // out. Each earlier folder gets its own --previous.
        std::vector<std::string> args = {"lists",
                                         "--resources",
                                         (dir.path() / ("r" + std::to_string(n))).string(),
                                         "--version",
                                         "1." + std::to_string(n),
                                         "--server-out",
                                         folder(n),
                                         "--patch-min-size",
                                         "1000"};
        for (const auto& earlier : previous) args.insert(args.end(), {"--previous", earlier});
        auto result = publish(args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }
    std::string folder(int n) const { return (dir.path() / ("server" + std::to_string(n))).string(); }
    tools::ProcessResult upload(int n, std::vector<std::string> more = {}) {
        // "dav" is looked up in the server's rclone configuration and "pub" is the folder on it,
        // which is why requests show up as /pub/... and files lie below served()/pub.
        std::vector<std::string> args = {
            "upload", "--from", folder(n), "--remote", "dav:pub", "--rclone-config", server.config().string()};
        args.insert(args.end(), more.begin(), more.end());
        return publish(args);
    }
    // Every file the served list names is there with the listed bytes.
    void expect_served_matches(int n) {
        // Compares the files in the server's folder on disk with the local ones, so the result
        // does not hang on what an HTTP request returns.
        fs::path served = server.served() / "pub";
        std::string list = read_file(served / "Version.txt");
        EXPECT_EQ(list, read_file(fs::path(folder(n)) / "Version.txt"));
        for (const auto& path : list_paths(list))
            EXPECT_EQ(read_file(served / path), read_file(fs::path(folder(n)) / path)) << path;
    }

    // Members are destroyed in reverse order, so the server goes first and the directory that
    // holds its files after it.
    testing_support::TempDir dir;
    testing_support::WebdavRemote server;
};

TEST_F(Upload, SendsFilesAndPatchesBeforeTheListsAndPrunesOnlyWhatNoRecentListNames) {
    const Bytes m0 = random_bytes(80000, 1), m1 = edited(m0, 5, 2), m2 = edited(m1, 5, 3), m3 = edited(m2, 5, 4);
    // Each file plays one part: game.bytes and a.txt change in every version, gone.txt ends with
    // r1, keep.txt stays the same from r1 on, and new2.txt and new3.txt each exist in a single
    // version.
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>> resources = {
        {"r0", {{"appres/game.bytes", as_text(m0)}, {"a.txt", "a0"}, {"gone.txt", "g"}}},
        {"r1", {{"appres/game.bytes", as_text(m1)}, {"a.txt", "a1"}, {"gone.txt", "g"}, {"keep.txt", "k"}}},
        {"r2", {{"appres/game.bytes", as_text(m2)}, {"a.txt", "a2"}, {"keep.txt", "k"}, {"new2.txt", "n2"}}},
        {"r3", {{"appres/game.bytes", as_text(m3)}, {"a.txt", "a3"}, {"keep.txt", "k"}, {"new3.txt", "n3"}}},
    };
    for (const auto& [name, files] : resources)
        for (const auto& [path, text] : files) write_file(dir.path() / name / path, text);
    auto packaged = publish({"lists", "--resources", (dir.path() / "r0").string(), "--version", "1.0", "--packaged-out",
                             (dir.path() / "packaged").string()});
    ASSERT_EQ(packaged.exit_code, 0) << packaged.err;
    publish_version(1, {(dir.path() / "packaged").string()});
    // Two earlier copies of game.bytes give version 2 two patches. Version 3 is given folder 2
    // alone.
    publish_version(2, {folder(1), (dir.path() / "packaged").string()});
    publish_version(3, {folder(2)});
    // Version 2 alone gets a signature file, so the third upload has to remove it from the remote.
    write_file(fs::path(folder(2)) / "Version.txt.sig", "signed metadata stands here\n");

    auto first = upload(1);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    expect_served_matches(1);
    // The server logs the requests of all uploads together. This count marks where those of the
    // second one begin.
    const std::size_t puts_before = server.requests("PUT").size();

    auto patches_of = [&](int n) {
        auto reading = patch_index::read(read_file(fs::path(folder(n)) / "Version.txt.patches"));
        std::vector<std::string> found;
        for (const auto& entry : reading.index->entries) found.push_back(patch_index::patch_path(entry));
        return found;
    };
    ASSERT_EQ(patches_of(2).size(), 2u);  // game.bytes from v1 and from v0
    fs::path purged = dir.path() / "purged.txt";
    {
        Reader reader(server.port());
        // "tee" copies its standard input to the file named by its argument, so purged.txt ends up
        // holding exactly what the purge command was given.
        auto second = upload(2, {"--prune-older-than", "2", "--purge-command", "tee", "--purge-arg", purged.string()});
        ASSERT_EQ(second.exit_code, 0) << second.err;
        // The upload may end between two polls. Waiting for the new version before stopping makes
        // sure the reader has looked at the remote after the switch.
        EXPECT_TRUE(reader.sees("version,1.2")) << "the reader never saw the new list";
        reader.stop();
        EXPECT_EQ(reader.missing, std::set<std::string>{});
    }
    expect_served_matches(2);

    // The second upload's requests: new files and patches, then changed files, then the index,
    // the metadata and the list, then the manifest.
    auto puts = server.requests("PUT");
    std::vector<std::string> second(puts.begin() + static_cast<std::ptrdiff_t>(puts_before), puts.end());
    // Gives the place of the first PUT of a path within the second upload. EXPECT_NE is used
    // because ASSERT_NE cannot stand in a function that returns a value; a path that was not sent
    // fails here and gets the place after the last request.
    auto position = [&](const std::string& path) {
        auto it = std::find(second.begin(), second.end(), "/pub/" + path);
        EXPECT_NE(it, second.end()) << path << " was not sent";
        return it - second.begin();
    };
    for (const auto& patch : patches_of(2)) EXPECT_LT(position(patch), position("appres/game.bytes")) << patch;
    EXPECT_LT(position("new2.txt"), position("a.txt"));
    EXPECT_LT(position("a.txt"), position("Version.txt.patches"));
    EXPECT_LT(position("appres/game.bytes"), position("Version.txt.patches"));
    EXPECT_LT(position("Version.txt.patches"), position("Version.txt.sig"));
    // The list comes after everything it names and after its signature. A client that sees the new
    // list can then fetch the rest at once.
    EXPECT_LT(position("Version.txt.sig"), position("Version.txt"));
    EXPECT_LT(position("Version.txt"), position(".upload-history/00000002.txt"));
    EXPECT_EQ(std::count(second.begin(), second.end(), "/pub/keep.txt"), 0) << "an unchanged file was sent again";
    // Changed files come first, then the top files in the order they were sent. new2.txt and the
    // patches are absent because the remote had nothing under those paths before.
    EXPECT_EQ(read_file(purged), "a.txt\nappres/game.bytes\nVersion.txt.patches\nVersion.txt.sig\nVersion.txt\n");
    // The list served before still names gone.txt and the patches to v1.
    EXPECT_TRUE(fs::exists(server.served() / "pub/gone.txt"));
    for (const auto& patch : patches_of(1)) EXPECT_TRUE(fs::exists(server.served() / "pub" / patch)) << patch;

    {
        Reader reader(server.port());
        auto third = upload(3, {"--prune-older-than", "2"});
        ASSERT_EQ(third.exit_code, 0) << third.err;
        reader.stop();
        EXPECT_EQ(reader.missing, std::set<std::string>{});
    }
    expect_served_matches(3);
    fs::path pub = server.served() / "pub";
    // Keeping two publications leaves versions 2 and 3. gone.txt was last named by version 1, so
    // it goes now, although it survived the second upload.
    EXPECT_FALSE(fs::exists(pub / "gone.txt"));
    EXPECT_FALSE(fs::exists(pub / "Version.txt.sig")) << "the metadata of v2 no longer matches the list";
    for (const auto& patch : patches_of(1)) EXPECT_FALSE(fs::exists(pub / patch)) << patch;
    // These belong to version 2, which a client holding the previous list may still be updating
    // to.
    for (const auto& patch : patches_of(2)) EXPECT_TRUE(fs::exists(pub / patch)) << patch;
    EXPECT_FALSE(fs::exists(pub / ".upload-history/00000001.txt"));
    EXPECT_TRUE(fs::exists(pub / ".upload-history/00000002.txt"));
    EXPECT_TRUE(fs::exists(pub / ".upload-history/00000003.txt"));
    EXPECT_TRUE(fs::exists(pub / "new2.txt")) << "named by the list served before";
}

TEST_F(Upload, RefusesAFolderThatDoesNotMatchItsListAndNeverPrintsTheRemote) {
    write_file(dir.path() / "r1/a.txt", "a");
    publish_version(1, {});
    // The list keeps the MD5 of "a" while the file now holds other bytes, as after an edit between
    // publishing and uploading.
    write_file(fs::path(folder(1)) / "a.txt", "changed after publishing");
    auto refused = upload(1);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("a.txt does not have the MD5 its list gives"), std::string::npos) << refused.err;
    // Nothing was uploaded earlier in this test, so a missing folder shows that the local check
    // runs before the first transfer.
    EXPECT_FALSE(fs::exists(server.served() / "pub"));

    // Puts the listed bytes back. Otherwise the MD5 check would refuse the folder again and the
    // cases below would not get as far as the remote.
    write_file(fs::path(folder(1)) / "a.txt", "a");
    // An rclone remote can carry its settings, user name included, in the string itself, so
    // messages must not repeat it.
    const std::string inline_remote = ":webdav,url='http://127.0.0.1:1/',user=secret-user:pub";
    // One attempt at each level makes the unreachable address fail quickly instead of going
    // through rclone's repeated tries.
    auto unreachable = publish({"upload", "--from", folder(1), "--remote", inline_remote, "--timeout", "60",
                                "--rclone-arg", "--retries=1", "--rclone-arg", "--low-level-retries=1"});
    EXPECT_EQ(unreachable.exit_code, 1);
    // Listing the remote is the step that fails, so the program looks at what is there before it
    // sends anything.
    EXPECT_NE(unreachable.err.find("rclone lsjson failed"), std::string::npos) << unreachable.err;
    EXPECT_EQ((unreachable.out + unreachable.err).find("secret-user"), std::string::npos) << unreachable.err;

    // A keep count of 1 is refused as a wrong option, like the purge argument without a purge
    // command in the next line. Both give exit code 2, while a program that cannot be started
    // gives 1.
    EXPECT_EQ(upload(1, {"--prune-older-than", "1"}).exit_code, 2);
    EXPECT_EQ(upload(1, {"--purge-arg", "x"}).exit_code, 2);
    auto no_rclone = upload(1, {"--rclone", (dir.path() / "no-such-program").string()});
    EXPECT_EQ(no_rclone.exit_code, 1);
    EXPECT_NE(no_rclone.err.find("cannot start"), std::string::npos) << no_rclone.err;
}

}  // namespace
}  // namespace patch_tests
