// The writable data folder on a small file system that fills up, and read-only folders: the
// update stops with the error line, old files stay intact, the record is never torn, and the
// next start after the disk recovers completes. The test makes and removes its own mounts
// (a tmpfs, read-only bind mounts); where mounting is not allowed it is skipped.
#include "Harness.h"

namespace reliability {
namespace {

constexpr const char* kGame = "appres/hybrid/game.dll.bytes";
constexpr const char* kNewBig = "appres/data/big.bin";
constexpr const char* kNewSmall = "appres/data/small.bin";

class DiskFaults : public ReliabilityTest {
protected:
    // The sample's version 2 with two new files, one of 3 MiB, at version 1.0.3.3. The
    // files the earlier update stored are the same in it: nothing recorded is replaced.
    fs::path make_server_c() {
        const fs::path resources = copy_sample_bundles(work() / "resources-c");
        write_text(resources / kNewBig, incompressible(3 * 1024 * 1024, 7));
        write_text(resources / kNewSmall, incompressible(1024, 8));
        return publish_server(resources, "1.0.3.3", work() / "server-c");
    }

    // A completed update to the sample's version 2 in the data folder.
    void update_to_sample() {
        start_game_server("", sample_server());
        write_settings();
        auto result = run_to_hand_over();
        ASSERT_EQ(result.status, 0) << result.err;
        expect_update_complete(sample_server());
        m_record_before = read_text(data() / "version.txt");
        m_game_before = md5_of_file(data() / kGame);
    }

    // What a stopped update must leave: the old record as it was, the old files intact,
    // nothing torn and no temporary file.
    void expect_old_state_intact() {
        EXPECT_EQ(read_text(data() / "version.txt"), m_record_before);
        EXPECT_EQ(md5_of_file(data() / kGame), m_game_before);
        expect_record_consistent();
        EXPECT_TRUE(temporary_files(data()).empty()) << ::testing::PrintToString(temporary_files(data()));
        const fs::path big = data() / kNewBig;
        if (fs::exists(big)) {
            EXPECT_EQ(md5_of_file(big), *read_list(m_server_c / "Version.txt").md5(kNewBig));
        }
    }

    // The update to C on a disk where it cannot be stored: the error line, no hand-over.
    void expect_update_stops(const std::string& line) {
        start_game_server("", m_server_c);
        write_settings();
        auto result = run_until_logged(line);
        EXPECT_TRUE(result.stopped_while_waiting()) << result.err;
        EXPECT_FALSE(result.events.logged_containing("sample game version"));
        expect_old_state_intact();
    }

    void expect_restart_completes() {
        start_game_server("", m_server_c);
        write_settings();
        auto result = run_to_hand_over();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.events.logged_containing("sample game version 2 running"));
        expect_update_complete(m_server_c);
    }

    fs::path m_server_c;
    std::string m_record_before;
    std::string m_game_before;
};

TEST_F(DiskFaults, AFullDiskStopsTheUpdateWithItsErrorLineAndTheNextStartAfterCleanupCompletes) {
    Mount disk;
    if (!disk.tmpfs(work() / "small", "3m")) GTEST_SKIP() << disk.error();
    set_data(work() / "small" / "data");
    m_server_c = make_server_c();
    update_to_sample();
    if (HasFatalFailure()) return;

    expect_update_stops("write download file to disk exception ");
    // The space error names itself; the file was never put in place.
    Events events = Events::read(last_events_file());
    EXPECT_TRUE(events.logged_containing("No space left on device"));
    EXPECT_FALSE(fs::exists(data() / kNewBig));

    ASSERT_TRUE(disk.resize("16m")) << disk.error();
    expect_restart_completes();
}

TEST_F(DiskFaults, AReadOnlyDownloadFolderStopsTheUpdateAndLeavesEverythingAsItWas) {
    m_server_c = make_server_c();
    update_to_sample();
    if (HasFatalFailure()) return;
    Mount read_only;
    if (!read_only.read_only(data() / "appres")) GTEST_SKIP() << read_only.error();

    expect_update_stops("write download file to disk exception ");
    EXPECT_TRUE(Events::read(last_events_file()).logged_containing("Read-only file system"));

    read_only.remove();
    expect_restart_completes();
}

TEST_F(DiskFaults, AReadOnlyDataFolderIsRefusedAtStartWithAPlainError) {
    m_server_c = make_server_c();
    update_to_sample();
    if (HasFatalFailure()) return;
    Mount read_only;
    if (!read_only.read_only(data())) GTEST_SKIP() << read_only.error();

    start_game_server("", m_server_c);
    write_settings();
    // It ends by itself at once; the time-out only bounds a run that would not.
    auto result = run(runner_args("agree-and-enter.json", {"--timeout", "60"}, true), 90);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("preferences"), std::string::npos) << result.err;
    EXPECT_FALSE(result.events.handed_over());
    expect_old_state_intact();

    read_only.remove();
    expect_restart_completes();
}

}  // namespace
}  // namespace reliability
