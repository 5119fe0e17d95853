// Cold starts of the real runner, as a user starts it, checked by what it reported to the host,
// what it fetched, what it logged and what it stored.
#include "E2e.h"

#include <algorithm>
#include <csignal>
#include <thread>

#include "engine/fs/Files.h"
#include "game/update/PatchIndex.h"

namespace e2e {
namespace {

// One relative path for three places: below the packaged Android folder, below the resource
// server's address and below the data folder.
constexpr const char* kGameFile = "appres/hybrid/game.dll.bytes";

// Where the sample's server folder has the game module's patch from the packaged copy.
std::string game_patch() {
    // A patch is found by file and by the MD5 of the copy it starts from, here the packaged one.
    // When the index cannot be read or has no such entry, a text that is no path is returned, and
    // a test expecting one request for it fails.
    auto reading =
        patch_index::read(read_text((fs::path(TORVA_BINARY_DIR) / "examples") / "server" / "Version.txt.patches"));
    const auto* entry =
        reading.ok()
            ? reading.index->find(
                  kGameFile, engine::files::md5_file_hex(
                                 ((fs::path(TORVA_BINARY_DIR) / "examples") / "packaged/Android" / kGameFile).string()))
            : nullptr;
    return entry ? patch_index::patch_path(*entry) : "(no patch for the game module)";
}

// The reports are compared with these lists as a whole, so order, repeats and extra entries count.
// An update adds only the DownLoadFiles pair between the version check and the loading.
const std::vector<std::string> kStagesWithoutUpdate = {
    "u_loading_page_show", "GameProgress CheckVersion Begin", "GameProgress CheckVersion End",
    "GameProgress LoadAllAsset Begin", "GameProgress LoadAllAsset End"};
const std::vector<std::string> kStagesWithUpdate = {"u_loading_page_show",
                                                    "GameProgress CheckVersion Begin",
                                                    "GameProgress CheckVersion End",
                                                    "GameProgress DownLoadFiles Begin",
                                                    "GameProgress DownLoadFiles End",
                                                    "GameProgress LoadAllAsset Begin",
                                                    "GameProgress LoadAllAsset End"};

// Takes the first list by value, so a test's shared arguments stay unchanged for its next run.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The MD5 of a path in a resource list, or empty.
std::string listed_md5(const fs::path& list, const std::string& path) {
    std::istringstream in(read_text(list));
    std::string line;
    while (std::getline(in, line)) {
        // The comma belongs to the prefix, so a path is not taken for a longer one that begins
        // with it. From "a/b.bytes,0f3c,12" the lookup of a/b.bytes gives 0f3c; stopping at a
        // carriage return covers Windows line ends.
        if (line.rfind(path + ",", 0) != 0) continue;
        std::string rest = line.substr(path.size() + 1);
        return rest.substr(0, rest.find_first_of(",\r"));
    }
    return "";
}

// ---- start-ups that reach the game -------------------------------------------------------

TEST_F(E2eTest, ColdStartWithoutUpdateRunsThePackagedGame) {
    // The server's list is published from the packaged files under the packaged version, so the
    // check finds nothing newer.
    if (!start_nginx(same_version_folder())) GTEST_SKIP() << m_nginx.error();
    start_game_server(nginx_url());
    write_settings();
    auto result = run(with(base_args("agree-and-enter.json"), {"--exit-after-entry", "0.2", "--timeout", "60"}));
    ASSERT_EQ(result.status, 0) << result.err;
    const auto& events = result.events;
    EXPECT_EQ(events.reports(), kStagesWithoutUpdate);
    EXPECT_TRUE(events.logged("sample game version 1 running"));
    EXPECT_EQ(events.http_count_containing("/tv3update?"), 1u);
    // The list and its signed metadata.
    EXPECT_EQ(events.http_count_containing(nginx_url() + "Version.txt.sig"), 1u);
    // The search is for a part of the address, so the .sig request counts as well: one list and
    // one signature make 2.
    EXPECT_EQ(events.http_count_containing(nginx_url() + "Version.txt"), 2u);
    EXPECT_EQ(events.http_count_containing(nginx_url() + "appres/"), 0u) << "nothing to download";
    // The entry object is the first copy of a template, made under the launcher's object.
    auto created = events.of_kind("object_created");
    ASSERT_FALSE(created.empty());
    EXPECT_EQ(created[0].value("name", ""), "GameEntry");
    EXPECT_EQ(created[0].value("parent", ""), "Main");
    EXPECT_TRUE(events.handed_over());
    EXPECT_FALSE(fs::exists(data() / "version.txt")) << "no download, no record";
    EXPECT_TRUE(fs::exists(data() / "prefs.sqlite"));
    EXPECT_EQ(events.lines.back().value("kind", ""), "exit");
}

// Runs each TEST_P below once per host kind; the plain E2eTest cases pass no --host.
class HostKinds : public E2eTest, public ::testing::WithParamInterface<std::string> {
protected:
    // A run on this test's host kind; the Java host's run is skipped where no JVM starts.
    RunResult run_on_host(const std::vector<std::string>& args, double timeout = 120) {
        auto result = run(with(args, {"--host", GetParam()}), timeout, host_env(GetParam()));
        // A machine without a working JVM gives status 1 with this text, which is not the game's
        // failure. A helper cannot skip its caller, so it sets the flag, and the test must look at
        // it before asserting the status.
        if (GetParam() == "java" && result.status == 1 && result.err.find("cannot start the host") != std::string::npos)
            m_no_host = true;
        return result;
    }
    bool m_no_host = false;
};

// Two starts on one data folder. The first downloads and patches the module; the second must find
// the record in version.txt, report no download stages and still run version 2.
TEST_P(HostKinds, ColdStartWithUpdateRunsTheNewGameAndAWarmStartKeepsIt) {
    if (!start_nginx(examples() / "server")) GTEST_SKIP() << m_nginx.error();
    start_game_server(nginx_url());
    write_settings();
    // These arguments serve both starts and leave out --exit-after-entry, which is 60 s for the
    // first so that the awaited log line can come, and 0.2 s for the second.
    const auto args = with(base_args("agree-and-enter.json"), {"--host", GetParam(), "--timeout", "60"});
    // The first run goes on after the hand-over until the game's on-demand piece came.
    auto first = run_until_logged(with(args, {"--exit-after-entry", "60"}),
                                  "sample game: on-demand note: ", host_env(GetParam()));
    if (GetParam() == "java" && first.status == 1 && first.err.find("cannot start the host") != std::string::npos)
        GTEST_SKIP() << first.err;
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.events.reports(), kStagesWithUpdate);
    EXPECT_TRUE(first.events.logged("sample game version 2 running"));
    EXPECT_FALSE(first.events.logged("sample game version 1 running"));
    // The module came as the sealed patch of its bundle against the packaged copy, not whole.
    EXPECT_EQ(first.events.http_count_containing(nginx_url() + "Version.txt.patches"), 1u);
    // One request for the patch and none for the module itself; the second count fails if the
    // client fell back to the whole file.
    EXPECT_EQ(first.events.http_count_containing(nginx_url() + game_patch()), 1u);
    EXPECT_EQ(first.events.http_count_containing(nginx_url() + kGameFile), 0u);
    EXPECT_TRUE(first.events.logged_containing(std::string("Update: patched ") + kGameFile + ": ")) << first.err;
    // The sample deployment's cache-safe addresses: the index, like the lists, with a fresh value.
    EXPECT_EQ(first.events.http_count_containing(nginx_url() + "Version.txt.patches?t="), 1u);
    // With ?t= in the text, the .sig and .patches addresses no longer match, so this counts the
    // list alone.
    EXPECT_EQ(first.events.http_count_containing(nginx_url() + "Version.txt?t="), 1u);
    // After the hand-over the same code serves the game: its on-demand piece arrives.
    EXPECT_TRUE(first.events.logged_containing("sample game: on-demand note: ")) << first.err;

    // The downloaded copy and the record of the download.
    const fs::path server_list = examples() / "server" / "Version.txt";
    const std::string record = read_text(data() / "version.txt");
    auto first_line = [](const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); };
    EXPECT_EQ(first_line(record), first_line(read_text(server_list)));
    EXPECT_NE(record.find(std::string(kGameFile) + ","), std::string::npos) << record;
    ASSERT_TRUE(fs::exists(data() / kGameFile));
    // The file was put together on this side from the packaged copy and the patch; the listed MD5
    // shows that the result equals the server's whole file.
    EXPECT_EQ(engine::files::md5_file_hex((data() / kGameFile).string()), listed_md5(server_list, kGameFile));

    // Started again: the record says the update is done; nothing is fetched, version 2 runs.
    auto second = run(with(args, {"--exit-after-entry", "0.2"}), 90, host_env(GetParam()));
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.events.reports(), kStagesWithoutUpdate);
    EXPECT_EQ(second.events.http_count_containing(nginx_url() + "appres/"), 0u);
    EXPECT_TRUE(second.events.logged("sample game version 2 running"));
}

INSTANTIATE_TEST_SUITE_P(E2e, HostKinds, ::testing::Values("desktop", "java"),
                         [](const ::testing::TestParamInfo<std::string>& param) { return param.param; });

TEST_F(E2eTest, TheDataFolderIsOwnerOnlyAndPathsBuiltOnItHaveNoEmptySegment) {
    if (!start_nginx(examples() / "server")) GTEST_SKIP() << m_nginx.error();
    start_game_server(nginx_url());
    write_settings();
    // The folder given with a trailing "/" or as the current folder ("."; it is there already),
    // and the game's log on from the command line.
    struct Case {
        const char* name;
        fs::path folder;
        std::string argument;
        bool run_inside;
    };
    // Left for the runner to create, so its mode is the runner's doing.
    const fs::path slash = m_dir.path() / "slash";
    const fs::path dot = m_dir.path() / "dot";
    const std::vector<Case> cases = {
        {"a trailing /", slash, slash.string() + "/", false},
        {"the current folder", dot, ".", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.run_inside) {
            // The process starts inside this folder, so it has to exist first. A new folder's mode
            // depends on the umask, hence the explicit 0700 that is checked again below.
            fs::create_directories(c.folder);
            fs::permissions(c.folder, fs::perms::owner_all);
        }
        // The data folder's value stands once in these arguments, after --data-dir, and is swapped
        // for the spelling under test. The result of the search is used without a check, so
        // base_args must keep passing data().
        auto args = with(base_args("agree-and-enter.json"),
                         {"--log-switch", "on", "--exit-after-entry", "0.2", "--timeout", "60"});
        *std::find(args.begin(), args.end(), data().string()) = c.argument;
        auto result = run(args, 120, {}, c.run_inside ? c.folder : fs::path());
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.events.logged("sample game version 2 running"));
        EXPECT_FALSE(result.events.logged("aaa")) << "no switch is on when the start-up hook runs";

        // Run inside, the runner names the folder as the system resolves the current one.
        const std::string folder = c.run_inside ? fs::canonical(c.folder).string() : c.folder.string();
        // This count shows that paths on the folder are logged at all; without it the two zero
        // counts below would hold for an empty log. A folder kept as "slash/" and joined with
        // another / gives //, and a kept "." gives /./.
        EXPECT_GT(result.events.count_logged_containing(folder + "/"), 0u);
        EXPECT_EQ(result.events.count_logged_containing(folder + "//"), 0u);
        EXPECT_EQ(result.events.count_logged_containing(folder + "/./"), 0u);

        std::size_t files = 0;
        // symlink_status reports a link itself instead of its target, and the mask drops the
        // set-id and sticky bits.
        auto mode_of = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
        EXPECT_EQ(mode_of(c.folder), fs::perms::owner_all);
        for (const auto& entry : fs::recursive_directory_iterator(c.folder)) {
            SCOPED_TRACE(entry.path().string());
            if (entry.is_directory()) {
                EXPECT_EQ(mode_of(entry.path()), fs::perms::owner_all);
            } else {
                EXPECT_EQ(mode_of(entry.path()), fs::perms::owner_read | fs::perms::owner_write);
                ++files;
            }
        }
        EXPECT_TRUE(fs::exists(c.folder / kGameFile));
        EXPECT_TRUE(fs::exists(c.folder / "async")) << "the game's on-demand piece is in the check as well";
        // Keeps the mode checks from passing on a folder that is nearly empty.
        EXPECT_GE(files, 3u);
    }
}

TEST_F(E2eTest, AStartKilledDuringTheDownloadCompletesWhenStartedAgain) {
    // An empty address makes the game server hand out the files itself under /res/, which is what
    // lets the fault rule below reach the download.
    start_game_server("", (examples() / "server").string());
    write_settings();
    // The game module's download (its patch) hangs on the first attempt until the runner is
    // killed (the server's stop ends the hold).
    const std::string game_path = "/res/" + game_patch();
    devserver::FaultRule hang;
    hang.path = game_path;
    // Only attempt 1 is held. The delay of 120 s is longer than the run's own 60 s limit, so the
    // file cannot arrive before the kill, and attempt 2 is not held.
    hang.first_attempt = hang.last_attempt = 1;
    hang.delay_ms = 120000;
    m_game_server->faults().add(hang);

    const auto args = with(base_args("agree-and-enter.json"), {"--exit-after-entry", "0.2", "--timeout", "60"});
    {
        Process process;
        process.start(args, m_dir.path() / "killed.out", m_dir.path() / "killed.err");
        bool downloading = false;
        // At most 12000 pauses of 10 ms, about 120 s, until the server has seen the request;
        // killing earlier could hit the run before its download.
        for (int i = 0; i < 12000 && !downloading; ++i) {
            downloading = m_game_server->faults().attempts(game_path) >= 1;
            if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(downloading) << read_text(m_dir.path() / "killed.err");
        process.kill(SIGKILL);
        // A child ended by a signal reports 128 plus its number, for SIGKILL 128 + 9 = 137.
        ASSERT_EQ(process.wait(10), 128 + SIGKILL);
    }
    auto killed = Events{read_events(events_file())};
    EXPECT_EQ(killed.count_report("GameProgress DownLoadFiles Begin"), 1u);
    EXPECT_FALSE(killed.handed_over());
    EXPECT_FALSE(fs::exists(data() / "version.txt")) << "the record is written only after the last file";

    auto again = run(args);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.events.reports(), kStagesWithUpdate);
    EXPECT_TRUE(again.events.logged("sample game version 2 running"));
    // The server lived through both starts and counts on: one attempt hung, one succeeded.
    EXPECT_EQ(m_game_server->faults().attempts(game_path), 2);
    EXPECT_NE(read_text(data() / "version.txt").find(std::string(kGameFile) + ","), std::string::npos);
}

TEST_P(HostKinds, ConfigurationOnlyByCallbackStartsOnceTheCallbackArrives) {
    if (!start_nginx(same_version_folder())) GTEST_SKIP() << m_nginx.error();
    start_game_server(nginx_url());
    write_settings();
    auto result =
        run_on_host(with(base_args("config-by-callback.json"), {"--exit-after-entry", "0.2", "--timeout", "60"}));
    if (m_no_host) GTEST_SKIP() << result.err;
    ASSERT_EQ(result.status, 0) << result.err;
    const auto& events = result.events;
    auto configs = events.host_calls("getConfig");
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].at("result"), "");
    ASSERT_EQ(events.host_messages("onGetConfig").size(), 1u);
    // Both positions are places in the events file, so comparing them compares time order.
    const long callback = events.index_of(
        [](const Json& l) { return l.value("kind", "") == "host_message" && l.value("name", "") == "onGetConfig"; });
    const long shown = events.index_of([](const Json& l) {
        // The kind and method are tested first, so the arguments are read only on reportData
        // lines; at() would throw on a line without them.
        return l.value("kind", "") == "host_call" && l.value("method", "") == "reportData" &&
               l.at("args").at(0).get<std::string>().find("u_loading_page_show") != std::string::npos;
    });
    EXPECT_GT(shown, callback) << "the game is entered only after the callback";
    EXPECT_EQ(events.count_report("u_loading_page_show"), 1u);
    EXPECT_TRUE(events.handed_over());
}

TEST_F(E2eTest, HostMembersOfTheWrongTypeKeepTheirDefaultsAndTheGameStillStarts) {
    if (!start_nginx(same_version_folder())) GTEST_SKIP() << m_nginx.error();
    start_game_server(nginx_url());
    write_settings();
    auto host_profile = Json::parse(read_text(profile("agree-and-enter.json")));
    // Two members get a value of another type, a number and a string. Only the second one's log
    // line is checked; for the first it is enough that the start reaches the hand-over.
    host_profile["config"]["get_config"]["forbid_pai"] = 1;
    host_profile["client_info"]["network_type"] = "4";
    const fs::path file = m_dir.path() / "wrong-types.json";
    write_text(file, host_profile.dump());
    auto result = run(with(base_args(file.string()), {"--exit-after-entry", "0.2", "--timeout", "60"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.events.handed_over());
    EXPECT_EQ(result.events.count_logged_containing(R"(ClientInfo: member "network_type" has the wrong type (string))"),
              1u);
}

TEST_P(HostKinds, BothAgreementMessagesCheckTheVersionOnce) {
    if (!start_nginx(same_version_folder())) GTEST_SKIP() << m_nginx.error();
    start_game_server(nginx_url());
    write_settings();
    // The profile sends onAgreeAlready and the command line adds onAgreeAndEnter. The
    // configuration is asked for twice, but the page, the version check and the hand-over must
    // each come once.
    auto result = run_on_host(with(base_args("agree-already.json"), {"--host-message", "onAgreeAndEnter@0.1",
                                                                     "--exit-after-entry", "0.3", "--timeout", "60"}));
    if (m_no_host) GTEST_SKIP() << result.err;
    ASSERT_EQ(result.status, 0) << result.err;
    const auto& events = result.events;
    EXPECT_EQ(events.host_messages("onAgreeAlready").size(), 1u);
    EXPECT_EQ(events.host_messages("onAgreeAndEnter").size(), 1u);
    EXPECT_EQ(events.host_calls("getConfig").size(), 2u) << "GameInit ran twice";
    EXPECT_EQ(events.count_report("u_loading_page_show"), 1u);
    EXPECT_EQ(events.count_report("GameProgress CheckVersion Begin"), 1u);
    EXPECT_EQ(events.http_count_containing("/tv3update?"), 1u);
    EXPECT_EQ(events.of_kind("hand_over").size(), 1u);
}

TEST_F(E2eTest, AnEncipheredAnswerIsDecipheredByTheHost) {
    if (!start_nginx(examples() / "server")) GTEST_SKIP() << m_nginx.error();
    // Server and host get the same profile, so the server enciphers with the settings the host
    // deciphers with.
    start_game_server(nginx_url(), "", 1, profile("enciphered.json").string());
    write_settings();
    auto result = run(with(base_args("enciphered.json"), {"--exit-after-entry", "0.2", "--timeout", "60"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.events.host_calls("getAesDncrypData").size(), 1u);
    EXPECT_EQ(result.events.http_count_containing(nginx_url() + "Version.txt.sig"), 1u)
        << "the deciphered address was used";
    EXPECT_TRUE(result.events.logged("sample game version 2 running"));
}

// ---- start-ups that stop before the game ---------------------------------------------------

TEST_P(HostKinds, RefusalQuitsWithStatusThreeAndReportsNothing) {
    // The resource address is only announced; the empty request list below shows that the run did
    // not even ask the game server.
    start_game_server("http://127.0.0.1:9/");
    write_settings();
    auto result = run_on_host(with(base_args("refuse.json"), {"--timeout", "60"}));
    if (m_no_host) GTEST_SKIP() << result.err;
    EXPECT_EQ(result.status, 3) << result.err;
    const auto& events = result.events;
    EXPECT_EQ(events.host_messages("onRefuseAndExist").size(), 1u);
    EXPECT_TRUE(events.reports().empty());
    EXPECT_TRUE(events.host_calls("getConfig").empty());
    EXPECT_TRUE(events.http_urls().empty());
    EXPECT_EQ(events.of_kind("quit").size(), 1u);
    EXPECT_FALSE(events.handed_over());
}

TEST_F(E2eTest, WithVersionChecksOffNothingIsFetchedAndNoGameCodeLoads) {
    start_game_server("http://127.0.0.1:9/");
    write_settings("settings-no-version.template.json");
    auto result = run(with(base_args("agree-and-enter.json"), {"--exit-after-entry", "0.2", "--timeout", "60"}));
    // The entry's components belong to the game code, which is not loaded: the entry object is
    // made without them, each named in an error line, and no game code runs.
    EXPECT_EQ(result.status, 0) << result.err;
    const auto& events = result.events;
    EXPECT_TRUE(events.http_urls().empty());
    // The stage reports are the same as in a start whose version check ran, so the empty request
    // list is what shows that none was made.
    EXPECT_EQ(events.reports(), kStagesWithoutUpdate);
    EXPECT_TRUE(events.handed_over());
    EXPECT_EQ(events.count_logged_containing("Unknown component type SampleGame"), 1u) << result.err;
    EXPECT_FALSE(events.logged_containing("sample game version"));
}

TEST_F(E2eTest, ADamagedPreferencesFileIsSetAsideAndTheStartGoesOn) {
    start_game_server("http://127.0.0.1:9/");
    write_settings("settings-no-version.template.json");
    fs::create_directories(data());
    // 4096 equal bytes lack the header an SQLite file starts with, so the store cannot open them
    // as a database.
    write_text(data() / "prefs.sqlite", std::string(4096, 'n'));
    auto result = run(with(base_args("agree-and-enter.json"), {"--exit-after-entry", "0.2", "--timeout", "60"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.events.handed_over());
    std::vector<fs::path> kept;
    // The end of the set-aside name is not known here, so the file is looked for by its prefix;
    // exactly one copy may exist, with its bytes unchanged.
    for (const auto& entry : fs::directory_iterator(data()))
        if (entry.path().filename().string().rfind("prefs.sqlite.damaged-", 0) == 0) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), std::string(4096, 'n'));
    EXPECT_NE(result.err.find("kept as " + kept[0].string() + ", starting a fresh store"), std::string::npos)
        << result.err;
}

TEST_F(E2eTest, PreferencesThatCannotBeOpenedEndTheRunWithStatusOneNamingThem) {
    start_game_server("http://127.0.0.1:9/");
    write_settings("settings-no-version.template.json");
    // A folder in place of the file: it cannot be opened, and it is not damage to set aside.
    fs::create_directories(data() / "prefs.sqlite");
    auto result = run(with(base_args("agree-and-enter.json"), {"--exit-after-entry", "0.2", "--timeout", "60"}));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_FALSE(result.events.handed_over());
    EXPECT_NE(result.err.find("preferences: cannot open preferences " + (data() / "prefs.sqlite").string()),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(fs::is_directory(data() / "prefs.sqlite"));
}

TEST_P(HostKinds, AtTimeScaleZeroTheAgreementDelayPassesButTheEntryDelayTimesOut) {
    if (!start_nginx(same_version_folder())) GTEST_SKIP() << m_nginx.error();
    start_game_server(nginx_url());
    write_settings();
    // At scale 0 game time stands still while real time goes on, so a delay counted in game time
    // does not end.
    const auto args = with(base_args("agree-and-enter.json"), {"--time-scale", "0"});
    // Stopped a second after the last stage: at scale 1 the 0.2 s entry delay would have passed.
    {
        Process process;
        process.start(with(args, {"--host", GetParam(), "--timeout", "120"}), m_dir.path() / "scale-zero.out",
                      err_file(), host_env(GetParam()));
        bool loaded = false;
        std::optional<int> status;
        // The loop ends when the last stage is reported, when the child exits, or after 12000
        // waits of 0.01 s, about 120 s plus the reading. The wait is also the pause between looks.
        for (int i = 0; i < 12000 && !loaded && !(status = process.wait(0.01)); ++i)
            loaded = Events{read_events(events_file())}.count_report("GameProgress LoadAllAsset End") == 1;
        // An empty status compares unequal to 1, so a run that is still going is not mistaken for
        // a missing JVM.
        if (GetParam() == "java" && status == 1 &&
            read_text(err_file()).find("cannot start the host") != std::string::npos)
            GTEST_SKIP() << read_text(err_file());
        ASSERT_TRUE(loaded) << read_text(err_file());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        process.kill(SIGTERM);
        // A stop before the hand-over gives status 1; after it, the same signal gives 0.
        EXPECT_EQ(process.wait(30), 1);
    }
    const Events events{read_events(events_file())};
    EXPECT_EQ(events.host_calls("getConfig").size(), 1u) << "the 0.5 s delay is real time";
    EXPECT_EQ(events.reports(), kStagesWithoutUpdate);
    EXPECT_TRUE(events.of_kind("object_created").empty()) << "the 0.2 s delay is game time";

    // With nothing to hand over at scale 0, the time-out ends the run however slow the machine.
    auto result = run_on_host(with(args, {"--timeout", "1"}));
    // Status 4 stands apart from the 0, 1, 2 and 3 that other endings give in these tests. A
    // missing JVM needs no check here, as the first run would have skipped the test.
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_FALSE(result.events.handed_over());
    EXPECT_EQ(result.events.lines.back().value("reason", ""), "timeout");
    EXPECT_NE(result.err.find("no hand-over within"), std::string::npos);
}

TEST_F(E2eTest, AStopSignalBeforeTheHandOverEndsTheRunWithStatusOneAndAClosedEventsFile) {
    if (!start_nginx(same_version_folder())) GTEST_SKIP() << m_nginx.error();
    start_game_server(nginx_url());
    write_settings();
    Process process;
    // Scale 0 keeps the hand-over from happening, so within the 60 s limit the signal is certain
    // to come before it, however late it is sent.
    process.start(with(base_args("agree-and-enter.json"), {"--time-scale", "0", "--timeout", "60"}),
                  m_dir.path() / "stopped.out", err_file());
    bool waiting = false;
    for (int i = 0; i < 12000 && !waiting; ++i) {
        waiting = Events{read_events(events_file())}.count_report("GameProgress LoadAllAsset End") == 1;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waiting) << read_text(err_file());
    process.kill(SIGTERM);
    EXPECT_EQ(process.wait(20), 1);
    // read_events fails the test on a line that is not JSON, so this also shows that the last line
    // was written whole.
    const Events events{read_events(events_file())};
    ASSERT_FALSE(events.lines.empty());
    EXPECT_EQ(events.lines.back().value("kind", ""), "exit");
    EXPECT_EQ(events.lines.back().value("reason", ""), "signal");
    EXPECT_NE(read_text(err_file()).find("stopped before the hand-over"), std::string::npos);
}

TEST_F(E2eTest, BadOptionsAndSettingsExitWithTwoNamingTheProblem) {
    start_game_server("http://127.0.0.1:9/");
    write_settings();
    const fs::path bad_settings = m_dir.path() / "bad-settings.json";
    write_text(bad_settings, R"({"bundle_key": "short"})");
    const fs::path bad_profile = m_dir.path() / "bad-profile.json";
    write_text(bad_profile, R"({"privacy": {"answer": "maybe"}})");
    const fs::path torn_profile = m_dir.path() / "torn-profile.json";
    const std::string signing_secret = "ung0KFH7AGK63i5iQOjoyvYzvrMOW3Qz";
    // The text breaks off inside the secret, with no closing quote or brace. A parse error that
    // quotes what it had read would print the secret, which the loop below looks for.
    write_text(torn_profile, R"({"privacy": {"answer": "none"}, "ngister_secret": ")" + signing_secret);
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    const Case cases[] = {
        {{"--frobnicate"}, "--frobnicate"},
        {{"--host", "phone"}, "--host"},
        {{"--time-scale", "-1"}, "--time-scale"},
        {{"--timeout"}, "--timeout"},
        {{"--settings", (m_dir.path() / "missing.json").string()}, "missing.json"},
        {{"--settings", bad_settings.string()}, "bundle_key"},
        {{"--settings", settings_file().string(), "--host-profile", bad_profile.string()}, "privacy.answer"},
        {{"--settings", settings_file().string(), "--host-profile", torn_profile.string()}, "not valid JSON"},
        {{"--settings", settings_file().string(), "--scene", (m_dir.path() / "none.json").string()}, "none.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        int status = -1;
        // base_args is not used: it already gives a good --settings and profile, and each case
        // brings its own or none. Output and error text come back joined, so the message is found
        // on either.
        auto out = run_to_end(with({runner(), "--headless", "--data-dir", data().string()}, c.args), 30, &status);
        EXPECT_EQ(status, 2);
        EXPECT_NE(out.value_or("").find(c.named), std::string::npos) << out.value_or("");
        EXPECT_EQ(out.value_or("").find("kqbeRo17In045io0"), std::string::npos) << "no secret in a message";
        EXPECT_EQ(out.value_or("").find(signing_secret), std::string::npos) << "no secret in a message";
    }
    int status = -1;
    auto help = run_to_end({runner(), "--help"}, 30, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(help.value_or("").find("--exit-after-entry"), std::string::npos);
}

}  // namespace
}  // namespace e2e
