// Hostile input from the servers: list paths that would leave the data folder, a link inside
// it that leads out, resource addresses of other schemes (announced or by redirect), code
// modules that are unsigned, signed with another key or changed after signing, bundles under
// another key; and secrets that must never reach a log line or an events file.
#include "Harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <thread>

#include "support/TestHttpServer.h"

namespace reliability {
namespace {

// Puts hostile content in front of the real runner and judges the outcome from its event log, the
// requests the servers saw and the files left on disk. A case first prepares a server folder, then
// starts the game server on it, writes the settings and runs the client. Where the update can
// still finish, the case runs to the hand-over and expects status 0. Where it must be refused, the
// run would not end by itself, so the case waits for the refusal's log line and then checks that
// nothing was stored or started. The parameterized fixtures build on the same base, and the last
// cases search the run's logs for planted secrets.
constexpr const char* kGame = "appres/hybrid/game.dll.bytes";
// A well-formed digest, so an entry is not refused for its MD5 field. It also serves as a marker:
// finding it in the client's record means a refused entry was recorded.
constexpr const char* kSomeMd5 = "0123456789abcdef0123456789abcdef";

class Security : public ReliabilityTest {
protected:
    // A copy of the sample's version-2 server folder whose list gets `extra` lines.
    fs::path server_with_lines(const std::vector<std::string>& extra) {
        // Works on a copy, so the sample stays unchanged for other cases. Only the list is
        // altered: a caller whose extra entry should be downloadable must write that file into the
        // folder itself.
        const fs::path folder = work() / "server";
        fs::copy(sample_server(), folder, fs::copy_options::recursive);
        std::string list = read_text(folder / "Version.txt");
        for (const auto& line : extra) list += line + "\n";
        write_text(folder / "Version.txt", list);
        return folder;
    }

    // Every file below the work folder that is not where this test put it.
    std::set<std::string> files_outside_data(const std::set<std::string>& before) {
        std::set<std::string> added;
        for (const auto& file : files_below(work())) {
            // Compares names, not contents: a file that existed before and was overwritten is not
            // reported, so such files need a check of their own.
            if (before.count(file)) continue;
            // A prefix test on the path relative to the work folder. The trailing slash matters:
            // with a data folder named "data", "data/a.bin" is inside, while "data2/a.bin" still
            // counts as outside.
            if (file.rfind(fs::path(data()).lexically_relative(work()).generic_string() + "/", 0) == 0) continue;
            added.insert(file);
        }
        return added;
    }
};

// The bad entries sit beside the sample's real ones, so the run must both skip them and complete
// the update. One bad line must not cost the user the whole update.
TEST_F(Security, ListPathsThatWouldLeaveTheDataFolderAreRefusedAndTheRestIsUpdated) {
    const std::string absolute = (work() / "absolute.bin").string();
    // Covers parent steps, an absolute path, backslashes, control characters, "." and empty
    // segments, names the list may not claim in the data folder, and a drive letter. The entry
    // with a NUL needs its explicit length, 10 + 1 + 4 = 15; without it the string would end at
    // the NUL and test another path.
    const std::vector<std::string> bad_paths = {
        "../escape.bin",
        "appres/../../escape2.bin",
        absolute,
        "appres\\back.bin",
        "..\\escape3.bin",
        "appres/ctl\x01.bin",
        "appres/esc\x1b[2J.bin",
        "appres/./dot.bin",
        "appres//double.bin",
        "version.txt",
        "prefs.sqlite",
        "async/appres/x.bin",
        std::string("appres/nul\0.bin", 15),
        "C:/windows.bin",
    };
    std::vector<std::string> lines;
    // Builds path, digest and size, so "../escape.bin" becomes
    // "../escape.bin,0123456789abcdef0123456789abcdef,5". Digest and size are plausible, which
    // leaves the path as the reason for refusal.
    for (const auto& path : bad_paths) lines.push_back(path + "," + kSomeMd5 + ",5");
    const fs::path server = server_with_lines(lines);
    // The bait exists before the snapshot, so an overwrite would not show up as an added file.
    // Comparing the contents after the run catches it.
    for (const char* name : {"escape.bin", "escape2.bin", "escape3.bin"}) write_text(work() / name, "bait");
    // An older record the list's "version.txt" entry must not overwrite by a download.
    write_text(data() / "version.txt", "version,0.0.0.1\n");
    start_game_server("", server);
    write_settings();
    // Taken after the server folder, bait, old record and settings are written, so that files made
    // by the setup are not counted as escapes.
    const auto listed = files_below(work());
    const std::set<std::string> before(listed.begin(), listed.end());
    auto result = run_to_hand_over();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.events.logged_containing("sample game version 2 running"));
    // Fourteen bad entries must give exactly fourteen lines. An entry accepted silently or
    // reported twice breaks the equality.
    EXPECT_EQ(result.events.count_logged_containing("Skipped list entry"), bad_paths.size());
    for (const auto& url : result.events.http_urls()) {
        EXPECT_EQ(url.find(".."), std::string::npos) << url;
        EXPECT_EQ(url.find("back.bin"), std::string::npos) << url;
        EXPECT_EQ(url.find("absolute.bin"), std::string::npos) << url;
    }
    // These two names look ordinary in an address, so the search above would miss them; the
    // server's own request count shows they were not asked for. The lower-case path differs from
    // "Version.txt", the list itself.
    EXPECT_EQ(attempts("/res/version.txt") + attempts("/res/prefs.sqlite"), 0);
    EXPECT_TRUE(files_outside_data(before).empty()) << ::testing::PrintToString(files_outside_data(before));
    EXPECT_FALSE(fs::exists(absolute));
    for (const char* name : {"escape.bin", "escape2.bin", "escape3.bin"}) EXPECT_EQ(read_text(work() / name), "bait");
    for (const auto& file : files_below(data())) {
        EXPECT_EQ(file.find("\\"), std::string::npos) << file;
        EXPECT_EQ(file.find("dot.bin"), std::string::npos) << file;
    }
    // Compared with the untouched sample, not the altered server folder, whose list still names
    // the refused entries.
    expect_update_complete(sample_server());
    Record record = read_record(data());
    for (const auto& [path, md5] : record.entries) EXPECT_NE(md5, kSomeMd5) << path;
}

TEST_F(Security, ALinkInsideTheDataFolderCannotLeadADownloadOutOfIt) {
    const std::string evil = "appres/linked/evil.bin";
    const std::string bytes = "bytes that must not leave the data folder";
    // Digest and size match the bytes served, so the download itself is valid and the refusal can
    // come only from where the file would land.
    const fs::path server = server_with_lines({evil + "," + md5_hex(bytes) + "," + std::to_string(bytes.size())});
    write_text(server / evil, bytes);
    fs::create_directories(work() / "outside");
    fs::create_directories(data() / "appres");
    // The target folder exists, so the link is not dangling and a write through it would succeed
    // if the client followed it.
    fs::create_directory_symlink(work() / "outside", data() / "appres" / "linked");

    start_game_server("", server);
    write_settings();
    auto result = run_until_logged("write download file to disk exception ");
    EXPECT_TRUE(result.stopped_while_waiting()) << result.err;
    EXPECT_TRUE(result.events.logged_containing("lies outside the data folder"));
    EXPECT_TRUE(files_below(work() / "outside").empty()) << ::testing::PrintToString(files_below(work() / "outside"));
    // No record may be written while a listed file could not be stored, or the next start would
    // take the update as complete.
    EXPECT_FALSE(fs::exists(data() / "version.txt"));
}

// Uses a pseudo-terminal as the runner's standard error, so the check covers the bytes a real
// terminal would receive.
TEST_F(Security, ServerTextReachesATerminalWithItsControlCharactersEscaped) {
    // Terminal commands in a list line: set the window title, clear the screen, ring the bell.
    const fs::path server = server_with_lines({std::string("appres/\x1b]0;owned\x07\x1b[2J.bin,") + kSomeMd5 + ",5"});
    start_game_server("", server);
    write_settings();

    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    // The other end can be opened only after grantpt and unlockpt.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    std::string shown;
    // Drains the terminal while the runner writes; its buffer is small, and a full one would block
    // the runner. The string belongs to this thread until the join, so it needs no lock, but
    // nothing else may read it earlier.
    std::thread reader([master, &shown] {
        char buffer[4096];
        // Ends on 0 or on an error; Linux reports an error here once the other end has no open
        // descriptor left.
        for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;)
            shown.append(buffer, static_cast<std::size_t>(got));
    });
    Process runner;
    ++m_runs;
    // The runner gets its own copy of the descriptor. The test's copy is closed right after, since
    // the reader would otherwise never see the end.
    runner.start_with_stderr_fd(
        runner_args("agree-and-enter.json", {"--events", (logs() / "terminal.events.jsonl").string(),
                                             "--exit-after-entry", "0", "--timeout", "60"}),
        logs() / "terminal.out", terminal);
    ::close(terminal);
    auto status = runner.wait(kHangSeconds);
    // Must come before the join: a hung runner would keep the terminal open and the join would
    // wait for ever.
    if (!status) runner.kill_group(SIGKILL);
    reader.join();  // the terminal's last writer has gone: the read ends
    ::close(master);
    write_text(logs() / "terminal.err", shown);

    EXPECT_EQ(status, std::optional<int>(0));
    EXPECT_NE(shown.find("sample game version 2 running"), std::string::npos);
    // Proves the hostile line was really shown, with the escape byte turned into the four
    // characters \x1b. Without this, the two checks below would also pass if the line were never
    // printed.
    EXPECT_NE(shown.find("\\x1b]0;owned\\x07"), std::string::npos) << "the list line is shown, escaped";
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
    EXPECT_EQ(shown.find('\x07'), std::string::npos) << "a raw bell reached the terminal";
}

// ---- addresses of other schemes

struct AddressCase {
    // Also the suffix of the test's name, where GoogleTest accepts no spaces or dashes.
    const char* name;
    // A function, because the address contains the server folder, which is known only once the
    // test runs. The lambdas in the table capture nothing and so convert to this pointer.
    std::string (*make)(const fs::path& server);  // the announced resource address
};

// Lets GoogleTest print the case's name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const AddressCase& c) { return out << c.name; }

class ResourceAddresses : public Security, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(ResourceAddresses, AnAnnouncedAddressThatIsNotHttpIsRefused) {
    const fs::path server = work() / "server";
    // A complete server folder, so a client that did follow a local address would find a working
    // update there. The refusal cannot be mistaken for missing files.
    fs::copy(sample_server(), server, fs::copy_options::recursive);
    const std::string announced = GetParam().make(server);
    start_game_server(announced);
    write_settings();
    auto result = run_until_logged("ResURL is not an http or https address");
    EXPECT_TRUE(result.stopped_while_waiting()) << result.err;
    // The only local file read is the packaged list.
    for (const auto& url : result.events.http_urls()) EXPECT_EQ(url.find(server.string()), std::string::npos) << url;
    for (const auto& file : files_below(data())) EXPECT_TRUE(is_client_own(file)) << file;
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, ResourceAddresses,
    ::testing::Values(
        AddressCase{"FileAddress", [](const fs::path& s) { return "file://" + s.string() + "/"; }},
        AddressCase{"UpperCaseFileAddress", [](const fs::path& s) { return "FILE://" + s.string() + "/"; }},
        AddressCase{"FileAddressWithSpace", [](const fs::path& s) { return " file://" + s.string() + "/"; }},
        AddressCase{"PlainPath", [](const fs::path& s) { return s.string() + "/"; }},
        AddressCase{"FtpAddress", [](const fs::path&) { return std::string("ftp://127.0.0.1/server/"); }},
        AddressCase{"NoHost", [](const fs::path& s) { return "http://" + s.string() + "/"; }}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Security, RedirectsToFileAddressesAreNotFollowed) {
    const fs::path server = work() / "server";
    fs::copy(sample_server(), server, fs::copy_options::recursive);
    // A resource server that answers the list itself but sends the module to a local file,
    // and a second one whose list is a redirect to a local file.
    testing_support::TestHttpServer redirecting;
    // The list is genuine, so the client gets as far as asking for the module; the redirect's
    // target holds the right bytes and would pass the MD5 check if it were followed.
    redirecting.route("/a/Version.txt", read_text(server / "Version.txt"));
    redirecting.route(std::string("/a/") + kGame, 302, "", {{"Location", "file://" + (server / kGame).string()}});
    redirecting.route("/b/Version.txt", 302, "", {{"Location", "file://" + (server / "Version.txt").string()}});

    start_game_server(redirecting.url("/a/"));
    write_settings();
    // The failed download is asked for again.
    auto module = run_until(runner_args("agree-and-enter.json", {}, true), "the module asked for twice",
                            [&](const Events& events) {
                                // Both conditions are needed: the log line shows the redirect
                                // counted as a failure, and the second request shows the client
                                // went back to the server for the file.
                                return events.logged_containing("Download failed ") &&
                                       redirecting.requests(std::string("/a/") + kGame) >= 2;
                            });
    EXPECT_TRUE(module.stopped_while_waiting()) << module.err;
    EXPECT_FALSE(fs::exists(data() / kGame));

    start_game_server(redirecting.url("/b/"));
    write_settings();
    auto list = run_until_logged("Connect Error:");
    EXPECT_TRUE(list.stopped_while_waiting()) << list.err;
    // The redirect leads to a valid list, so starting the downloads would mean it had been
    // followed.
    EXPECT_FALSE(list.events.logged_containing("Begin download update files "));
    EXPECT_FALSE(fs::exists(data() / "version.txt"));
}

// ---- code modules and bundles

struct ModuleCase {
    // Names the test and also selects the bytes in module_bytes, so the two must be kept in step.
    const char* name;
    bool runs;
};

std::ostream& operator<<(std::ostream& out, const ModuleCase& c) { return out << c.name; }

class CodeModules : public Security, public ::testing::WithParamInterface<ModuleCase> {
protected:
    // The game module of the sample's version 2 as this case publishes it.
    std::string module_bytes(const std::string& name) {
        // Any name not matched below falls through to the module signed with another key, so a
        // misspelled case would quietly test that one.
        const fs::path signed_module = examples() / "modules" / "v2" / "game.dll.bytes";
        if (name == "Signed") return read_text(signed_module);
        if (name == "Unsigned") return read_text(REL_SAMPLE_MODULE);
        if (name == "ChangedAfterSigning") {
            std::string bytes = read_text(signed_module);
            // Flips the lowest bit of the middle byte, for example 0x40 to 0x41. The length stays
            // the same, so only the content differs from what was signed.
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
            return bytes;
        }
        // Signed with a key pair that is not the deployment's.
        const fs::path keys = work() / "other-keys";
        fs::create_directories(keys);
        std::string output;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
        // returns a string.
        EXPECT_TRUE(run_tool({publish_program(), "keygen", "--out-private", (keys / "other.pem").string(),
                              "--out-public", (keys / "other.pub").string()},
                             60, &output))
            << output;
        EXPECT_TRUE(run_tool(
            {publish_program(), "sign", "--key", (keys / "other.pem").string(), "--name", "game.dll", "--version",
             "2.0.0", "--kind", "game", "--in", REL_SAMPLE_MODULE, "--out", (keys / "game.dll.bytes").string()},
            60, &output))
            << output;
        return read_text(keys / "game.dll.bytes");
    }
};

TEST_P(CodeModules, OnlyAModuleSignedWithTheDeploymentKeyRuns) {
    const ModuleCase& c = GetParam();
    if (std::string(REL_SAMPLE_MODULE).empty()) GTEST_SKIP() << "the sample game module is not built";
    const fs::path stage = copy_sample_stage(work() / "stage");
    // The module is replaced before publishing, so the list is made from the changed bytes. The
    // download then matches its list, and the refusal has to come from the signature.
    write_text(stage / "AppRes" / "Hybrid" / "game.dll.bytes", module_bytes(c.name));
    const fs::path server = publish_bundles(stage, examples() / "keys" / "bundle.key", "1.0.3.2", work() / "server");

    start_game_server("", server);
    write_settings();
    if (c.runs) {
        auto result = run_to_hand_over();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.events.logged_containing("sample game version 2 running"));
        return;
    }
    auto result = run_until_logged("code module game.dll refused: ");
    EXPECT_TRUE(result.stopped_while_waiting()) << result.err;
    EXPECT_FALSE(result.events.logged_containing("sample game version"));
    // Beyond the missing log line, no object may have been created, so the refused module had no
    // visible effect.
    EXPECT_TRUE(result.events.of_kind("object_created").empty());
}

INSTANTIATE_TEST_SUITE_P(Signatures, CodeModules,
                         ::testing::Values(ModuleCase{"Signed", true}, ModuleCase{"Unsigned", false},
                                           ModuleCase{"SignedWithAnotherKey", false},
                                           ModuleCase{"ChangedAfterSigning", false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Security, BundlesUnderAnotherKeyLoadNothing) {
    const fs::path stage = copy_sample_stage(work() / "stage");
    write_text(work() / "other.key", "Zq7vR2mK9xW4tB6n\n");
    const fs::path server = publish_bundles(stage, work() / "other.key", "1.0.3.2", work() / "server");

    start_game_server("", server);
    write_settings();
    // The bundles match their list, so they are stored; opening them fails.
    auto result = run_until_logged(" cannot be opened: ");
    EXPECT_TRUE(result.stopped_while_waiting()) << result.err;
    EXPECT_FALSE(result.events.logged_containing("sample game version"));
    EXPECT_TRUE(result.events.of_kind("object_created").empty());
    // Shows that the run got past the download, so the failure lies in opening the bundles and not
    // in fetching them.
    EXPECT_TRUE(fs::exists(data() / "Android"));
    EXPECT_FALSE(result.events.logged_containing("Load Manifest Finished"));
}

// ---- secrets

TEST_F(Security, TheScanFindsAPlantedSecret) {
    // Guards the cases below: a scan that finds nothing would let them pass whatever the logs
    // held.
    const fs::path folder = work() / "planted";
    const auto secrets = known_secrets();
    ASSERT_GE(secrets.size(), 9u);
    write_text(folder / "a.log", "nothing here\n");
    EXPECT_TRUE(scan_for_secrets(folder).empty());
    for (const auto& secret : secrets) {
        // The file is overwritten for each secret, so exactly one finding is expected. Zero means
        // the secret is not recognised, two that it also matches another pattern.
        write_text(folder / "b.log", "line\nprefix " + secret.value + " suffix\n");
        EXPECT_EQ(scan_for_secrets(folder).size(), 1u) << secret.what;
    }
}

class SecretsInLogs : public Security, public ::testing::WithParamInterface<std::string> {};

TEST_P(SecretsInLogs, NoSecretReachesALogLineOrTheEventsFile) {
    // The enciphered deployment (the host's cipher key in use), the signed query (the request
    // salt and the host's signing secret), and tokens and login codes handed to the host.
    Json host = Json::parse(read_text(profile("enciphered.json")));
    // The planted values are ones the scan looks for; the run hands some of them over again as
    // host messages, so both ways into the host are covered.
    host["wechat_code"] = kWechatCode;
    host["hs_token"] = kHsToken;
    host["td_id"] = kTdId;
    host["ysdk_login"] = kYsdkTicket;
    const fs::path profile_file = work() / "host-profile.json";
    write_text(profile_file, host.dump(2));
    const fs::path www = work() / "www";
    fs::create_directories(www);
    // Both folders are linked under one root, so nginx serves them side by side without copying.
    fs::create_directory_symlink(sample_server(), www / "server");
    fs::create_directory_symlink(examples() / "server_async", www / "server_async");
    if (!m_nginx.start(www)) GTEST_SKIP() << m_nginx.error();
    start_game_server(m_nginx.url("/server/"), {}, 1, profile_file);
    write_settings();
    // The JVM handles SIGSEGV itself; a sanitizer build must leave that signal to it.
    if (GetParam() == "java")
        set_runner_env({"ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=1"});

    auto result = run(runner_args(profile_file.string(),
                                  {"--host", GetParam(), "--exit-after-entry", "1.5", "--timeout", "60",
                                   "--host-message", std::string("onGetWechatCode=") + kWechatCode + "@0.1",
                                   "--host-message", std::string("onGetHSToken=") + kHsToken + "@0.1", "--host-message",
                                   "onYSDKLoginSuccess=" + std::string(kYsdkTicket) + "@0.2"}),
                      90);
    // Skips only the Java host that could not start. Any other failure, and any failure of the
    // desktop host, still fails the test.
    if (GetParam() == "java" && result.status == 1 && result.err.find("cannot start the host") != std::string::npos)
        GTEST_SKIP() << result.err;
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.events.logged_containing("sample game version 2 running"));
    // Without this, a run in which the messages never arrived would pass with nothing to find.
    EXPECT_FALSE(result.events.of_kind("host_message").empty());
    auto findings = scan_for_secrets(logs());
    EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
}

INSTANTIATE_TEST_SUITE_P(Hosts, SecretsInLogs, ::testing::Values("desktop", "java"),
                         [](const auto& test) { return test.param; });

}  // namespace
}  // namespace reliability
