/*
 * Exercises the file layer against a real file system: path queries, reads, MD5 digests, atomic
 * replacement, staged files, and a queue that stores files on its own threads. The storing tests
 * read the result back and also list the folder, because a temporary left behind shows up only in
 * the listing. Failures are judged by the text of the IoError, which has to carry the path. Queue
 * tests submit first, then wait for idle or destroy the queue, and read the files only after that,
 * since storing runs apart from the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "engine/async/FrameWakes.h"
#include "engine/core/Errors.h"
#include "engine/fs/CommitQueue.h"
#include "engine/fs/Files.h"
#include "support/TestPaths.h"

namespace {

namespace files = engine::files;
using namespace std::chrono_literals;
using testing_support::TempDir;

// The iteration order of a directory is unspecified, so the names are sorted and can be compared
// with a literal list. Subfolders and hidden files are listed too, without their paths.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Expects an IoError whose message holds every piece.
template <class Call>
void expect_io_error(Call call, std::initializer_list<std::string> pieces) {
    // An exception of another type is not caught here and fails the test that made the call. The
    // pieces are searched for one by one, so their order in the message does not matter.
    try {
        call();
        ADD_FAILURE() << "no IoError";
    } catch (const engine::IoError& e) {
        for (const auto& piece : pieces) EXPECT_NE(std::string(e.what()).find(piece), std::string::npos) << e.what();
    }
}

TEST(Files, KindsOfPaths) {
    TempDir dir;
    const std::string file = dir.write("a.txt", "abc");
    struct Case {
        std::string path;
        bool exists, is_file, is_directory;
    };
    // The empty path is a case of its own: it must answer false three times, not stand for the
    // current folder.
    for (const Case& c : {Case{file, true, true, false}, Case{dir.str(), true, false, true},
                          Case{dir.str() + "/missing", false, false, false}, Case{"", false, false, false}}) {
        EXPECT_EQ(files::exists(c.path), c.exists) << c.path;
        EXPECT_EQ(files::is_file(c.path), c.is_file) << c.path;
        EXPECT_EQ(files::is_directory(c.path), c.is_directory) << c.path;
    }
    EXPECT_EQ(files::file_size(file), 3);
    EXPECT_EQ(files::read_text(file), "abc");
    // The extra parentheses are needed: the preprocessor would take the commas inside the braces
    // as separators between macro arguments.
    EXPECT_EQ(files::read_bytes(file), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(Files, ReadErrorsNameThePathAndTheReason) {
    TempDir dir;
    const std::string missing = dir.str() + "/missing.txt";
    // The second piece is the system's own text for the error, so the message must pass on the
    // cause and not merely say that the read failed.
    expect_io_error([&] { files::read_text(missing); }, {missing, "No such file or directory"});
    expect_io_error([&] { files::read_bytes(dir.str()); }, {dir.str(), "Is a directory"});
    expect_io_error([&] { files::file_size(missing); }, {missing, "No such file or directory"});
    expect_io_error([&] { files::md5_file_hex(missing); }, {missing, "No such file or directory"});
}

TEST(Files, ParentOf) {
    // The parent is found in the text alone; none of these paths has to exist. It is what stands
    // before the last slash, so "a/b/" gives "a/b", not "a". Both "c.txt" and "/c.txt" give an
    // empty string, so a caller cannot tell the root from a bare name by the result.
    const std::pair<std::string, std::string> cases[] = {
        {"a/b/c.txt", "a/b"}, {"/data/version.txt", "/data"}, {"c.txt", ""}, {"/c.txt", ""}, {"a/b/", "a/b"}};
    for (const auto& [path, parent] : cases) EXPECT_EQ(files::parent_of(path), parent) << path;
}

TEST(Files, CreateDirectoriesMakesParentsAndRefusesAFileInTheWay) {
    TempDir dir;
    // The doubled slash and the trailing one produce empty path parts, which must be skipped and
    // not taken for folders to create.
    const std::string deep = dir.str() + "/appres/hybrid//ui/";
    files::create_directories(deep);
    EXPECT_TRUE(files::is_directory(dir.str() + "/appres/hybrid/ui"));
    files::create_directories(deep);  // already there: nothing happens

    const std::string blocker = dir.write("async", "a file");
    expect_io_error([&] { files::create_directories(blocker + "/appres"); }, {blocker, "Not a directory"});
    // Here the last part itself exists as a file. That differs from a folder already being there,
    // which is accepted above.
    expect_io_error([&] { files::create_directories(blocker); }, {blocker});
    EXPECT_EQ(files::read_text(blocker), "a file");
}

TEST(Files, WriteAtomicCreatesAndReplacesLeavingNoTemporary) {
    TempDir dir;
    const std::string target = dir.str() + "/version.txt";
    files::write_atomic(target, std::string_view("version,1.0.3.0\n"));
    EXPECT_EQ(files::read_text(target), "version,1.0.3.0\n");

    // A rename brings the temporary's own mode along, so the old mode has to be carried over on
    // purpose. Setting 0640 by hand gives the test a mode to look for afterwards.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // The zero byte in the middle shows that the length comes from the vector and not from a
    // terminator.
    files::write_atomic(target, std::vector<std::uint8_t>{'n', 'e', 'w', 0, 1});
    EXPECT_EQ(files::read_bytes(target), (std::vector<std::uint8_t>{'n', 'e', 'w', 0, 1}));
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving just the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "the replaced file's permissions are kept";

    // Empty content is a valid write: the target must end up existing with size 0, neither skipped
    // nor removed.
    files::write_atomic(target, std::string_view());
    EXPECT_EQ(files::file_size(target), 0);
    EXPECT_EQ(names_in(dir.str()), std::vector<std::string>{"version.txt"});
}

TEST(Files, FailedWriteAtomicKeepsTheOldContentAndLeavesNoTemporary) {
    TempDir dir;
    // The target is a folder: the rename fails after the whole temporary was written.
    const std::string folder_target = dir.str() + "/appres";
    // The inner folder is there to show that the failed write left the contents of the target
    // alone.
    files::create_directories(folder_target + "/inner");
    expect_io_error([&] { files::write_atomic(folder_target, std::string_view("x")); }, {folder_target});
    EXPECT_TRUE(files::is_directory(folder_target + "/inner"));

    // The folder is missing.
    const std::string orphan = dir.str() + "/missing/version.txt";
    expect_io_error([&] { files::write_atomic(orphan, std::string_view("x")); }, {orphan, "No such file"});
    EXPECT_EQ(names_in(dir.str()), std::vector<std::string>{"appres"});

    // The disk fills up halfway through (a file size limit stands in for a full disk).
    const std::string target = dir.write("version.txt", "old content");
    // A file size limit applies to the whole process, and a lowered hard limit cannot be raised
    // again without privileges. A child process takes the limit so that the remaining tests are
    // not bound by it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ kills the process. Once it is ignored, a write past the limit fails
        // with an error code instead, which is the path under test.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit is 4096 bytes and the content is 1 << 20 = 1048576 bytes, so the write starts
        // well and breaks off early.
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            files::write_atomic(target, std::string(1 << 20, 'n'));
            // _exit runs no destructors and no exit handlers, so the child does not clean up or
            // report on behalf of the parent, whose state it holds a copy of.
            _exit(1);
        } catch (const engine::IoError& e) {
            _exit(std::string(e.what()).find("File too large") != std::string::npos ? 0 : 2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal has to be
    // ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded; 2: the error did not give the reason";
    EXPECT_EQ(files::read_text(target), "old content");
    EXPECT_EQ(names_in(dir.str()), (std::vector<std::string>{"appres", "version.txt"}));
}

TEST(Files, RemoveIgnoresMissingFiles) {
    TempDir dir;
    const std::string file = dir.write("a.bytes", "x");
    files::remove(file);
    EXPECT_FALSE(files::exists(file));
    // The second call meets a path that is already gone and must return without throwing.
    files::remove(file);
}

TEST(Files, Md5OfKnownContent) {
    TempDir dir;
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(files::md5_file_hex(dir.write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(files::md5_file_hex(dir.write("fox", fox)), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(files::to_hex_lower(files::md5_bytes(fox.data(), fox.size())), "9e107d9d372bb6826bd81d3542a419d6");
    // A null pointer is accepted together with length 0 and gives the digest of empty input.
    EXPECT_EQ(files::to_hex_lower(files::md5_bytes(nullptr, 0)), "d41d8cd98f00b204e9800998ecf8427e");

    // Several blocks and a partial one: the streamed digest equals the one-shot digest.
    std::string big(3 * (1 << 20) + 7, '\0');
    // The shift breaks up the pattern, since the low byte of i * 131 alone repeats every 256
    // bytes. For i = 1 the byte is 131; for i = 512 the product contributes 0 and the shift 1, so
    // the byte is 1.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
    EXPECT_EQ(files::md5_file(dir.write("big", big)), files::md5_bytes(big.data(), big.size()));
    // Each byte takes two digits, so 0x0f must come out as "0f"; dropping the leading zero would
    // make the text ambiguous.
    EXPECT_EQ(files::to_hex_lower(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(StagedFile, ContentAppearsOnlyAtCommitAndADroppedOneLeavesTheOldFile) {
    TempDir dir;
    const std::string target = dir.write("a.bin", "old");
    {
        // The inner block ends without a commit, so the destructor has to discard the temporary.
        // The checks after the block depend on that.
        files::StagedFile staged(target);
        staged.append("first", 5);
        // Truncating sets the size back to 0, so the next append leaves 4 bytes; without it there
        // would be 5 + 4 = 9.
        staged.truncate();  // content that starts over
        staged.append("new!", 4);
        EXPECT_EQ(staged.size(), 4);
        EXPECT_EQ(files::read_text(target), "old");
        EXPECT_EQ(names_in(dir.str()).size(), 2u) << "the temporary file sits beside the target";
    }
    EXPECT_EQ(files::read_text(target), "old") << "a staged file never committed is dropped";
    EXPECT_EQ(names_in(dir.str()), std::vector<std::string>{"a.bin"});

    files::StagedFile staged(target);
    staged.append("new!", 4);
    staged.commit();
    EXPECT_EQ(files::read_text(target), "new!");
    // Committing ends the life of the staged file: it is closed, and a later append throws instead
    // of touching the stored target.
    EXPECT_FALSE(staged.open());
    EXPECT_THROW(staged.append("x", 1), engine::IoError);
    EXPECT_EQ(names_in(dir.str()), std::vector<std::string>{"a.bin"});
}

TEST(CommitQueue, StoresEveryFileInOrderPerTargetAndWaitsForThem) {
    TempDir dir;
    files::create_directories(dir.str() + "/sub");
    // Tight bounds (one thread, two files or 10 bytes waiting) must still let everything through,
    // including a file larger than the byte bound.
    files::CommitQueue queue(1, 2, 10);
    // Twenty submissions share five targets: f0 receives 0, 5, 10 and 15 in that order. Its final
    // text must be 15, which is 15 + i for i = 0 in the check below.
    for (int i = 0; i < 20; ++i)
        queue.submit(dir.str() + "/sub/f" + std::to_string(i % 5), bytes_of(std::to_string(i)));
    queue.submit(dir.str() + "/big", std::vector<std::uint8_t>(1000, 'b'));
    files::StagedFile staged(dir.str() + "/staged");
    staged.append("staged bytes", 12);
    // The staged file is moved in, so the queue now owns it and does the commit.
    queue.submit(std::move(staged));
    queue.wait_idle();
    EXPECT_TRUE(queue.idle());
    EXPECT_FALSE(queue.failure());
    // The last version of each target wins.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(files::read_text(dir.str() + "/sub/f" + std::to_string(i)), std::to_string(15 + i));
    EXPECT_EQ(files::file_size(dir.str() + "/big"), 1000);
    EXPECT_EQ(files::read_text(dir.str() + "/staged"), "staged bytes");
    EXPECT_EQ(names_in(dir.str()), (std::vector<std::string>{"big", "staged", "sub"}));
}

// A frame's hand-overs wake their lane when the frame's work ends; waiting for the lane flushes
// them first, so that it cannot wait for itself.
TEST(CommitQueue, FilesHandedOverDuringAFrameWaitForItsEndOrForAWaitOnTheQueue) {
    TempDir dir;
    files::CommitQueue queue(1);
    // Its thread asleep, as it is between files; a new thread takes what it finds without one.
    queue.submit(dir.str() + "/first.bin", bytes_of("first"));
    queue.wait_idle();
    {
        const engine::FrameWakes::Scope frame;
        {
            // The end of an inner scope must not wake the lane; only the outermost one counts as
            // the end of the frame.
            const engine::FrameWakes::Scope nested;
            queue.submit(dir.str() + "/held.bin", bytes_of("held"));
        }
        // Gives a lane that was woken too early enough time to store the file, so that its absence
        // means something.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(files::exists(dir.str() + "/held.bin")) << "the lane was woken inside the frame";
        queue.submit(dir.str() + "/waited.bin", bytes_of("waited"));
        EXPECT_TRUE(queue.wait_idle_for(10)) << "a wait inside the frame did not wake the lane";
        // Left waiting on purpose: no wait follows inside the frame, so the closing scope has to
        // wake the lane for this one.
        queue.submit(dir.str() + "/end.bin", bytes_of("end"));
    }
    EXPECT_TRUE(queue.wait_idle_for(10));
    EXPECT_EQ(names_in(dir.str()), (std::vector<std::string>{"end.bin", "first.bin", "held.bin", "waited.bin"}));
}

TEST(CommitQueue, AFileThatCannotBeStoredIsReportedAndTheOthersStillLand) {
    TempDir dir;
    const std::string missing = dir.str() + "/missing/a.bin";
    {
        files::CommitQueue queue(2);
        queue.submit(missing, bytes_of("lost"));
        queue.submit(dir.str() + "/b.bin", bytes_of("kept"));
        queue.wait_idle();
        // Stops the test here if no failure was recorded, because the next line dereferences the
        // result.
        ASSERT_TRUE(queue.failure());
        EXPECT_NE(queue.failure()->find(missing), std::string::npos) << *queue.failure();
        // A staged file that was never opened is refused at the hand-over itself, so the caller
        // gets the exception directly.
        EXPECT_THROW(queue.submit(files::StagedFile()), engine::IoError);
        // Handed over just before the queue goes: still stored.
        queue.submit(dir.str() + "/c.bin", bytes_of("last"));
    }
    EXPECT_EQ(files::read_text(dir.str() + "/b.bin"), "kept");
    EXPECT_EQ(files::read_text(dir.str() + "/c.bin"), "last");
    EXPECT_EQ(names_in(dir.str()), (std::vector<std::string>{"b.bin", "c.bin"}));
}

TEST(CommitQueue, StoppingAfterAFailurePutsNothingHandedOverLaterInPlace) {
    TempDir dir;
    const std::string missing = dir.str() + "/missing/a.bin";
    {
        // A single thread keeps the outcome predictable: before.bin is stored, then the missing
        // folder fails, and only then is after.bin reached. The bounds are 1024 files and 32 << 20
        // = 33554432 bytes, far above what is submitted here.
        files::CommitQueue queue(1, 1024, 32 << 20, files::CommitQueue::AfterFailure::StoreNothingMore);
        queue.submit(dir.str() + "/before.bin", bytes_of("kept"));
        queue.submit(missing, bytes_of("lost"));
        queue.submit(dir.str() + "/after.bin", bytes_of("dropped"));
        files::StagedFile staged(dir.str() + "/staged.bin");
        staged.append("dropped", 7);
        queue.submit(std::move(staged));
        queue.wait_idle();
        // By now the failure is certain to have been recorded, so this covers a hand-over after
        // the fact, while those above may have been queued before it.
        queue.submit(dir.str() + "/later.bin", bytes_of("dropped"));
        queue.wait_idle();
        auto failure = queue.first_failure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->operation, "write");
        EXPECT_EQ(failure->target, missing);
        EXPECT_EQ(queue.failure(), failure->reason);
    }
    // Listing the whole folder also shows that the temporary of the refused staged file is gone.
    EXPECT_EQ(names_in(dir.str()), (std::vector<std::string>{"before.bin"}));
}

}  // namespace
