/*
 * Plays whole start-ups of the launcher against a scripted host and compares what the host
 * received, what was logged and what the scene shows. An agreement message starts a delay of 0.5
 * s, after which the host is asked for its configuration; usable text leads on to the version
 * check, the asset stage and the entry object, while empty text leaves start-up waiting for the
 * configuration callback. Times in the profiles are chosen around that delay, so changing it
 * affects many tests here. The launcher and the game switches live in process-wide state, so tests
 * that start more than once call restart() between the starts.
 */
#include "LaunchFixture.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "sdk/SdkMono.h"
#include "support/TestHttpServer.h"

#include "game/util/TimeUtil.h"
#include "support/ScopedZone.h"

namespace launch_tests {
namespace {

// With this answer the host sends no agreement, so start-up stops after the launcher is created
// and a test can inspect that state or post the messages itself.
constexpr const char* kNoPrivacyAnswer = R"("privacy": {"answer": "none"})";

// Takes the members without the outer braces, so that fragments can be joined with commas before
// they become one JSON object.
std::string profile(const std::string& members) { return "{" + members + "}"; }

TEST_F(LaunchTest, ColdStartWithoutUpdateReportsEachStageAndCreatesTheEntryUnderTheLauncher) {
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"}, "config": {"get_config": {"forbid_pai": true}})"));
    EXPECT_EQ(Launcher::instance, scene().find_active("Main")->get_component<Launcher>());
    EXPECT_EQ(eng().app().target_frame_rate(), 60);
    EXPECT_TRUE(eng().app().never_sleep());
    EXPECT_EQ(calls_of("FinishCustomSplash"), 1u);

    // Watched every frame: the entry hides the bar anyway, so only a watch sees it shown.
    bool bar_shown = false;
    // 120 frames are 2 s at 60 Hz, ample for the agreement delay of 0.5 s and the entry delay of
    // 0.2 s.
    ASSERT_TRUE(frames_until(
        [&] {
            bar_shown = bar_shown || loading().bar_root->active_self();
            return entry() != nullptr;
        },
        120));
    EXPECT_FALSE(bar_shown) << "without an update the bar is never shown";
    const std::vector<std::string> expected = {"u_loading_page_show", "GameProgress", "GameProgress", "GameProgress",
                                               "GameProgress"};
    // The page report comes once and ahead of the stages; the four progress reports share one
    // event name and are told apart by their parameter below.
    EXPECT_EQ(report_names(), expected);
    std::vector<std::pair<std::string, std::string>> stages;
    for (const auto& r : reports_of("GameProgress"))
        stages.emplace_back(r.params.at(0).at("paramName"), r.params.at(0).at("paramValue"));
    // Each stage is a name and value pair in the first parameter. The order matters too: the check
    // must end before the assets begin.
    const std::vector<std::pair<std::string, std::string>> expected_stages = {
        {"CheckVersion", "Begin"}, {"CheckVersion", "End"}, {"LoadAllAsset", "Begin"}, {"LoadAllAsset", "End"}};
    EXPECT_EQ(stages, expected_stages);
    // The entry is a child of the launcher's object.
    EXPECT_FALSE(loading().bar_root->active_self());
    EXPECT_EQ(entry()->parent(), &Launcher::instance->game_object());
    EXPECT_TRUE(entry()->find("Panel"));
    EXPECT_TRUE(GameDefine::forbid_pai);
    EXPECT_TRUE(Launcher::instance->is_into_game());
}

TEST_F(LaunchTest, WithAnUpdateTheBarAndTheFirstBackgroundAreShownBeforeTheDownload) {
    testing_support::TestHttpServer server;
    DeploymentSettings settings;
    settings.server_release_url = server.base_url();
    // The fixture has switched version checks off, so this has to come after its constructor and
    // before the start.
    GameDefine::configure(settings);  // version checks on
    const std::string bytes = "the new bytes";
    // The server's list must carry the true checksum and size of the bytes that it serves.
    const std::string md5 = engine::files::to_hex_lower(engine::files::md5_bytes(bytes.data(), bytes.size()));
    // The packaged list is one version behind and gives the same file another checksum, which
    // makes that file the one to download.
    engine::files::create_directories(dir.str() + "/packaged/VersionFile");
    engine::files::write_atomic(dir.str() + "/packaged/VersionFile/Version.txt",
                                std::string("version,1.0.3.0\nappres/x.bytes,0123456789abcdef0123456789abcdef\n"));
    // The answer names the folder under which the launcher then asks for the list and the file, so
    // both routes below sit under "/res/".
    server.route("/tv3update", R"({"code": 0, "ecp": 0, "data": {"url": ")" + server.url("/res/") + R"("}})");
    server.route("/res/Version.txt",
                 "version,1.0.3.1\nappres/x.bytes," + md5 + "," + std::to_string(bytes.size()) + "\n");
    server.route("/res/appres/x.bytes", bytes);
    // What the screen showed when each request ended.
    std::map<std::string, std::pair<bool, bool>> shown;  // url -> (bar, first background only)
    // Called as each request finishes, which ties the state of the screen to a point in the
    // download that polling between frames could miss.
    eng().http().add_finished_observer([&](const engine::HttpRequest& request) {
        shown[request.url()] = {loading().bar_root->active_self(),
                                loading().Type1->active_self() && !loading().Type2->active_self()};
    });
    start(
        profile(R"("privacy": {"answer": "onAgreeAndEnter"}, "config": {"get_config": "{}"}, "ngister_secret": "ng")"));
    // Starts from the second background on purpose: seeing the first one later then proves that
    // the launcher switched to it.
    loading().Type1->set_active(false);
    loading().Type2->set_active(true);
    bool ended = false;
    // The frames run on a hand-driven clock but the transfers need real time, so each turn also
    // waits briefly on the network. The bound of 12000 turns keeps a stuck download from hanging
    // the test.
    for (int i = 0; i < 12000 && !ended; ++i) {
        frames(1);
        eng().http().wait(0.005);
        // value() gives null for reports of other stages, and null never equals "End".
        for (const auto& r : reports_of("GameProgress")) ended = ended || r.value("DownLoadFiles") == "End";
    }
    ASSERT_TRUE(ended);
    // Checked before the lookups below, because operator[] would add a missing address as (false,
    // false), which is just what the next line expects.
    ASSERT_TRUE(shown.count(server.url("/res/Version.txt")) && shown.count(server.url("/res/appres/x.bytes")));
    EXPECT_EQ(shown[server.url("/res/Version.txt")], std::make_pair(false, false)) << "nothing before the check ends";
    EXPECT_EQ(shown[server.url("/res/appres/x.bytes")], std::make_pair(true, true)) << "bar and first background first";
    std::vector<std::string> stages;
    for (const auto& r : reports_of("GameProgress"))
        stages.push_back(r.params.at(0).at("paramName").get<std::string>() + " " +
                         r.params.at(0).at("paramValue").get<std::string>());
    // Later stages may already have been reported. Cutting to at most four drops them, and the
    // minimum avoids padding a shorter list with empty texts.
    stages.resize(std::min<std::size_t>(stages.size(), 4));
    EXPECT_EQ(stages, (std::vector<std::string>{"CheckVersion Begin", "CheckVersion End", "DownLoadFiles Begin",
                                                "DownLoadFiles End"}));
}

TEST_F(LaunchTest, AConfigurationThatIsNotJsonStopsItsPathAndTheOtherPathCanStillEnter) {
    // The synchronous text is broken; the callback's text is sound and comes later.
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"},
        "config": {"get_config": "{\"forbid_pai\": fals", "on_get_config": {"text": {"forbid_pai": false},
                                                                        "when": {"after": "splash", "seconds": 1.5}}})"));
    // After 1 s the agreement delay is over and the broken text has been read, but the callback at
    // 1.5 s is still to come.
    run_for(1.0);
    EXPECT_EQ(calls_of("getConfig"), 1u);
    EXPECT_TRUE(reports().empty()) << "no entry into the game from a broken text";
    // The switch still has its built-in value true; a mapping of the broken text would have turned
    // it off.
    EXPECT_TRUE(GameDefine::forbid_pai) << "nothing copied";
    // Counts by severity instead of by text, so an unexpected extra error fails the test too.
    auto errors = [&] {
        std::size_t count = 0;
        for (const auto& line : log->lines()) count += line.severity == engine::Severity::Error;
        return count;
    };
    EXPECT_EQ(errors(), 1u) << "the mapping's error";
    // This reaches 2 s and passes the callback, whose sound text now sets the switch and enters
    // the game.
    run_for(1.0);
    EXPECT_FALSE(GameDefine::forbid_pai);
    EXPECT_EQ(reports_of("u_loading_page_show").size(), 1u);

    // A broken callback text: its error, nothing copied, no entry; start-up keeps waiting.
    restart();
    // restart() leaves the log alone, and the error from the first start would spoil the count
    // below.
    log->clear();
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"},
        "config": {"get_config": "", "on_get_config": {"text": "[1, 2", "when": {"after": "splash", "seconds": 1.0}}})"));
    run_for(2.0);
    EXPECT_TRUE(log->contains(engine::Severity::Error, "SdkMgr.Instance.GetConfig() 为空！！"));
    EXPECT_EQ(errors(), 2u) << "the empty text's line and the mapping's error";
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(Launcher::instance->is_into_game());
}

TEST_F(LaunchTest, ClientAppVersionIsTheBuiltInValueUntilTheLauncherIsCreated) {
    // Set before the scene is loaded, since the launcher copies the version when it is created.
    eng().app().version_name = "7.8.9";
    EXPECT_EQ(GameDefine::clientAppVersion, "1.0.0.1");
    // No agreement is needed for this; creation alone has to replace the built-in value.
    start(profile(kNoPrivacyAnswer));
    EXPECT_EQ(GameDefine::clientAppVersion, "7.8.9");
}

// Records, as each registration's line is written, which agreement slots were filled by then.
class SlotWatch : public engine::LogSink {
public:
    void write(engine::Severity, std::string_view text) override {
        // rfind with position 0 tests for a prefix. The first registration's line has ten
        // asterisks and a variable rest, while the refusal line has only six and is compared as a
        // whole.
        if (text.rfind("**********", 0) != 0 && text != "******OnRefuseAndExist") return;
        auto* object = engine::Engine::current().scene().find_active("KWTorvaManager");
        auto* listener = object ? object->get_component<SdkMono>() : nullptr;
        // Lines can be written before the listener object is in the scene; those say nothing about
        // its slots.
        if (!listener) return;
        std::string filled;
        if (listener->OnAgreeAlready) filled += "already ";
        if (listener->OnRefuseAndExist) filled += "refuse ";
        if (listener->OnAgreeAndEnter) filled += "enter ";
        // Ten characters are enough to tell the two lines apart: ten asterisks, or "******OnRe".
        seen.push_back(std::string(text.substr(0, 10)) + ": " + filled);
    }
    std::vector<std::string> seen;
};

TEST_F(LaunchTest, CreationStartsTheBridgeWithItsTwoLinesThenRegistersTheThreeAnswersInOrder) {
    // Has to be in place before the start, because the lines of interest are written while the
    // scene loads.
    auto watch = std::make_shared<SlotWatch>();
    engine::Log::add_sink(watch);
    start(profile(kNoPrivacyAnswer));
    engine::Log::remove_sink(watch);
    // The bridge's two lines, then the two registrations that write one; the splash in between.
    const auto lines = log->texts();
    // A hard stop, since the next lines index into the list.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "mHostJavaObject");
    // What follows the '@' is not fixed, so only the class name in front of it is compared.
    EXPECT_EQ(lines[1].rfind("com.android.TorvaInteractHelper@", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "**********KWTorvaManager (SdkMono)");
    EXPECT_EQ(lines[3], "******OnRefuseAndExist");
    EXPECT_EQ(calls_of("FinishCustomSplash"), 1u);
    // Each line comes before its own slot is filled: already, then refuse, then enter.
    EXPECT_EQ(watch->seen, (std::vector<std::string>{"**********: ", "******OnRe: already "}));
    auto* listener = scene().find_active("KWTorvaManager")->get_component<SdkMono>();
    EXPECT_TRUE(listener->OnAgreeAlready && listener->OnRefuseAndExist && listener->OnAgreeAndEnter);
}

TEST_F(LaunchTest, BothAgreementMessagesRunGameInitTwiceButEnterTheGameOnce) {
    start(profile(std::string(kNoPrivacyAnswer) + R"(, "config": {"get_config": {"forbid_pai": true}})"));
    // Two messages in a row without a frame between them, so both delays are running at the same
    // time.
    post("onAgreeAlready");
    post("onAgreeAndEnter");
    run_for(0.4);
    // 0.4 s are 24 frames, short of the delay, so neither message may have had its effect yet.
    EXPECT_EQ(log->count("++++++++++++++++2222"), 0u) << "the delay is 0.5 s";
    run_for(1.0);
    EXPECT_EQ(log->count("++++++++++++++++2222"), 2u);
    // Both runs ask the host for its configuration; only the step into the game is limited to
    // once, as the single page report and the single version check show.
    EXPECT_EQ(calls_of("getConfig"), 2u);
    EXPECT_EQ(reports_of("u_loading_page_show").size(), 1u);
    EXPECT_EQ(reports_of("GameProgress").front().value("CheckVersion"), "Begin");
    std::size_t checks = 0;
    for (const auto& r : reports_of("GameProgress")) checks += r.value("CheckVersion") == "Begin";
    EXPECT_EQ(checks, 1u);
    EXPECT_NE(Launcher::instance->netUrl, nullptr);
}

TEST_F(LaunchTest, TheLoadingPageReportCarriesTheTimeInMilliseconds) {
    start(profile(R"("privacy": {"answer": "onAgreeAlready"}, "config": {"get_config": "{}"})"));
    // 36 frames, just past the 0.5 s after which the report is sent.
    run_for(0.6);
    auto shown = reports_of("u_loading_page_show");
    ASSERT_EQ(shown.size(), 1u);
    // The stamp travels as text, so get<std::string>() would throw on a number.
    const std::string stamp = shown[0].value("timeStemp").get<std::string>();
    ASSERT_FALSE(stamp.empty());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    // Counting in seconds would give ten digits, so the length tells the two units apart.
    EXPECT_GE(stamp.size(), 13u) << "milliseconds since 1970";
}

TEST_F(LaunchTest, TheLoadingPageReportCarriesTrueUnixTimeInEveryZone) {
    // In London in winter the local epoch's count is an hour short of Unix time.
    testing_support::ScopedZone zone("Europe/London");
    // 43200123 ms after midnight is 12:00:00.123, so the odd milliseconds would reveal rounding to
    // whole seconds.
    const auto now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 15} + std::chrono::milliseconds{43200123};
    SystemTestAccess::SetNow(now);
    start(profile(R"("privacy": {"answer": "onAgreeAlready"}, "config": {"get_config": "{}"})"));
    run_for(0.6);
    const auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // London kept UTC+1 at the start of 1970 but has UTC in January 2024. A count from the local
    // epoch therefore comes out 3600000 ms short, and the report must not be built from it.
    EXPECT_EQ(TimeUtil::GetNowTimeFrom1970(), unix_ms - 3600000) << "the local-clock helper for game code is unchanged";
    // The fixed time outlives the engine, so it is removed before the ASSERT below, which could
    // end the test early.
    SystemTestAccess::SetNow(std::nullopt);
    auto shown = reports_of("u_loading_page_show");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].value("timeStemp"), std::to_string(unix_ms));
}

TEST_F(LaunchTest, ConfigurationOnlyByCallbackWaitsForTheCallback) {
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"},
        "config": {"get_config": "", "on_get_config": {"text": {"forbid_red_envelope": true, "ysdk_flag": true},
                                                       "when": {"after": "splash", "seconds": 2.0}}},
        "client_info": {"channel_name": "honor"})"));
    // Half a second after the empty answer and one second before the callback at 2 s.
    run_for(1.0);
    EXPECT_TRUE(log->contains(engine::Severity::Error, "SdkMgr.Instance.GetConfig() 为空！！"));
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(Launcher::instance->is_into_game());

    // 240 more frames are 4 s, which covers the remaining wait and the stages up to the entry.
    ASSERT_TRUE(frames_until([&] { return entry() != nullptr; }, 240));
    EXPECT_EQ(reports_of("u_loading_page_show").size(), 1u);
    EXPECT_TRUE(GameDefine::forbid_red_envelope);
    // The callback's text leaves this switch out, and a missing field turns it off; "ysdk_flag"
    // arrives as auth_type.
    EXPECT_FALSE(GameDefine::forbid_pai);
    EXPECT_TRUE(GameDefine::auth_type);
    // The channel is one of those with the second background, and the callback is the path that
    // applies it.
    EXPECT_TRUE(loading().Type2->active_self());
    EXPECT_FALSE(loading().Type1->active_self());
}

TEST_F(LaunchTest, ACallbackBeforeTheAgreementDelayIsDroppedAndStartUpWaits) {
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"},
        "config": {"get_config": "", "on_get_config": {"text": "{}", "when": {"after": "splash", "seconds": 0.1}}})"));
    // The callback at 0.1 s comes before the 0.5 s delay has ended and finds no handler. It is not
    // kept for later, so even after 3 s the empty synchronous answer leaves start-up waiting.
    run_for(3.0);
    EXPECT_EQ(calls_of("getConfig"), 1u);
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(Launcher::instance->is_into_game());
}

TEST_F(LaunchTest, HostDelaysCountFromTheSplashEvenWhenTheFirstSceneLoadsSlowly) {
    // The first scene (and with it the splash request) comes 0.4 s after the engine started,
    // before any frame: a callback 0.8 s after the splash still follows the 0.5 s agreement delay.
    time().advance(0.4);
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"},
        "config": {"get_config": "", "on_get_config": {"text": "{}", "when": {"after": "splash", "seconds": 0.8}}})"));
    // Counted from the start of the engine, the callback would be due 0.8 - 0.4 = 0.4 s after the
    // splash, ahead of the agreement delay, and would be dropped. At 0.75 s the delay must be over
    // and the callback still open.
    run_for(0.75);
    EXPECT_EQ(log->count("++++++++++++++++2222"), 1u);
    EXPECT_EQ(log->count("onGetConfig {}"), 0u) << "0.8 s after the splash are not over";
    // Six more frames reach 0.85 s, just beyond the callback.
    run_for(0.1);
    EXPECT_EQ(log->count("onGetConfig {}"), 1u);
    EXPECT_EQ(reports_of("u_loading_page_show").size(), 1u) << "the callback found its handler";
}

TEST_F(LaunchTest, ConfigurationBothWaysEntersOnceAndTheCallbackStillUpdatesSwitchesAndBackground) {
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"},
        "config": {"get_config": {"forbid_pai": true},
                   "on_get_config": {"text": {"forbid_red_envelope": true, "forbid_pai": false},
                                     "when": {"after": "splash", "seconds": 3.0}}},
        "client_info": {"channel_name": "vivo"})"));
    // Stops between the synchronous answer at 0.5 s and the callback at 3 s, to see the effect of
    // the first alone.
    run_for(1.0);
    EXPECT_TRUE(GameDefine::forbid_pai);
    EXPECT_FALSE(GameDefine::forbid_red_envelope);
    EXPECT_TRUE(loading().Type1->active_self()) << "the synchronous path chooses no background";
    EXPECT_EQ(reports_of("u_loading_page_show").size(), 1u);

    // Now at 4 s in all, so the callback has been handled.
    run_for(3.0);
    EXPECT_EQ(calls_of("getConfig"), 1u);
    // The later text wins even though it turns the switch off again, and the game has been entered
    // already.
    EXPECT_FALSE(GameDefine::forbid_pai);
    EXPECT_TRUE(GameDefine::forbid_red_envelope);
    EXPECT_TRUE(loading().Type2->active_self());
    EXPECT_FALSE(loading().Type1->active_self());
    EXPECT_EQ(reports_of("u_loading_page_show").size(), 1u);
    std::size_t checks = 0;
    // A second run of the start-up path would show as another "Begin".
    for (const auto& r : reports_of("GameProgress")) checks += r.value("CheckVersion") == "Begin";
    EXPECT_EQ(checks, 1u);
}

TEST_F(LaunchTest, TheChannelChoosesTheReviewBackgroundOnlyForThreeExactNames) {
    struct Case {
        const char* client_info;
        bool shenhe;
    };
    // The comparison is exact: a capital letter or a trailing space is enough to miss, and an
    // empty or absent name gets the ordinary background.
    const Case cases[] = {
        {R"({"channel_name": "vivo"})", true},
        {R"({"channel_name": "xiaomi"})", true},
        {R"({"channel_name": "honor"})", true},
        {R"({"channel_name": "Vivo"})", false},
        {R"({"channel_name": "XIAOMI"})", false},
        {R"({"channel_name": "vivo "})", false},
        {R"({"channel_name": "oppo"})", false},
        {R"({"channel_name": ""})", false},
        {R"({})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client_info);
        // Each row needs a fresh launcher, because one that has entered the game would not start
        // again.
        restart();
        start(profile(std::string(R"("privacy": {"answer": "onAgreeAndEnter"},
            "config": {"get_config": "", "on_get_config": {"text": "{}", "when": {"after": "splash", "seconds": 1.0}}},
            "client_info": )") +
                      c.client_info));
        // The opposite of what the callback must choose, so every outcome is a change.
        loading().Type1->set_active(c.shenhe);
        loading().Type2->set_active(!c.shenhe);
        // Passes the callback at 1 s. Its text "{}" is valid although it has no fields, so the
        // choice of the background is reached.
        run_for(1.5);
        EXPECT_EQ(loading().Type2->active_self(), c.shenhe);
        EXPECT_EQ(loading().Type1->active_self(), !c.shenhe);
    }
}

TEST_F(LaunchTest, AFieldMissingFromTheConfigurationTurnsItsSwitchOff) {
    struct Case {
        const char* config;
        bool red_envelope, pai, auth;
    };
    const Case cases[] = {
        {"{}", false, false, false},
        {R"({"forbid_red_envelope": true})", true, false, false},
        {R"({"forbid_pai": true, "ysdk_flag": true})", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        restart();
        // All three are raised after the restart, which resets them, and before the start, so a
        // false afterwards can only come from the configuration.
        GameDefine::forbid_red_envelope = GameDefine::forbid_pai = GameDefine::auth_type = true;
        // Dumping the text as a JSON string escapes its quotes, so the host hands out exactly this
        // text and not a nested object.
        start(profile(std::string(R"("privacy": {"answer": "onAgreeAndEnter"}, "config": {"get_config": )") +
                      nlohmann::json(c.config).dump() + "}"));
        run_for(0.7);
        EXPECT_EQ(GameDefine::forbid_red_envelope, c.red_envelope);
        EXPECT_EQ(GameDefine::forbid_pai, c.pai);
        EXPECT_EQ(GameDefine::auth_type, c.auth);
    }
}

TEST_F(LaunchTest, AHostMemberOfTheWrongTypeKeepsItsDefaultWithOneErrorLineAndStartUpGoesOn) {
    struct Case {
        const char* what;
        std::string members;
        std::string error;  // the one error line; empty: text that is not JSON, nothing entered
        bool pai, red_envelope, review_background;
    };
    // Ends right after "text": on purpose; each row that uses it appends the value and the closing
    // braces.
    const std::string by_callback =
        R"("get_config": "", "on_get_config": {"when": {"after": "splash", "seconds": 1.0}, "text": )";
    // A member of the wrong type costs only itself: the other members of the same object still
    // take effect. The default that is kept is false, even for forbid_pai, whose switch is true as
    // long as nothing has been copied. In the last row the deep nesting sits inside a string, so
    // the profile around it stays shallow and only the configuration is refused.
    const Case cases[] = {
        {"a switch, read at once", R"("config": {"get_config": {"forbid_pai": 1, "forbid_red_envelope": true}})",
         R"(ConfmeData: member "forbid_pai" has the wrong type (number); its default is kept)", false, true, false},
        {"a switch, by callback",
         R"("config": {)" + by_callback +
             R"({"forbid_pai": "yes", "forbid_red_envelope": true}}}, "client_info": {"channel_name": "vivo"})",
         R"(ConfmeData: member "forbid_pai" has the wrong type (string); its default is kept)", false, true, true},
        {"client information, read at once",
         R"("config": {"get_config": {"forbid_pai": true}}, "client_info": {"network_type": "4", "channel_name": "vivo"})",
         R"(ClientInfo: member "network_type" has the wrong type (string); its default is kept)", true, false, false},
        {"client information, by callback",
         R"("config": {)" + by_callback +
             R"({"forbid_pai": true}}}, "client_info": {"network_type": 4.5, "channel_name": "vivo"})",
         R"(ClientInfo: member "network_type" has the wrong type (number); its default is kept)", true, false, true},
        {"configuration that is not JSON", R"("config": {"get_config": "{\"forbid_pai\": 1"})", "", false, false,
         false},
        {"configuration nested too deeply",
         R"("config": {"get_config": "{\"forbid_pai\": )" + std::string(40000, '[') + std::string(40000, ']') +
             R"(}"})",
         "", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        log->clear();
        start(profile(R"("privacy": {"answer": "onAgreeAndEnter"}, )" + c.members));
        // These rows do not parse at all, so there is no member to fall back on and start-up must
        // not go further.
        if (c.error.empty()) {
            run_for(3.0);
            EXPECT_FALSE(Launcher::instance->is_into_game());
            EXPECT_EQ(entry(), nullptr);
            std::size_t refusals = 0;
            // Counts matching lines by a part of their text, since the reason that follows it
            // differs between the two rows.
            for (const auto& line : log->texts())
                refusals += line.find("the host's configuration: JSON ") != std::string::npos;
            EXPECT_EQ(refusals, 1u) << "the refusal names the input";
            continue;
        }
        ASSERT_TRUE(frames_until([&] { return entry() != nullptr; }, 240));
        // Exactly one line for each bad member: no repeat on a later read, and the log is printed
        // if the count differs.
        EXPECT_EQ(log->count(c.error), 1u) << testing::PrintToString(log->texts());
        EXPECT_TRUE(log->contains(engine::Severity::Error, c.error));
        EXPECT_EQ(GameDefine::forbid_pai, c.pai);
        EXPECT_EQ(GameDefine::forbid_red_envelope, c.red_envelope);
        EXPECT_EQ(loading().Type2->active_self(), c.review_background);
        // Holds for every row that gets here, whether the number was missing, a text or a
        // fraction; 4.5 is not cut down to 4.
        EXPECT_EQ(SdkMgr::Instance().GetClientInfo().network_type, 0);
    }
}

TEST_F(LaunchTest, AtTimeScaleZeroTheAgreementDelayPassesButTheEntryDelayDoesNot) {
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"}, "config": {"get_config": "{}"})"));
    // Set after the scene has loaded and before the first frame, so the whole agreement delay runs
    // with game time standing still.
    eng().clock().set_time_scale(0.0f);
    run_for(0.6);
    EXPECT_EQ(log->count("++++++++++++++++2222"), 1u);
    run_for(10.0);
    // The asset stage has to be over, otherwise the missing entry would prove nothing about the
    // entry delay.
    ASSERT_EQ(reports_of("GameProgress").back().value("LoadAllAsset"), "End");
    EXPECT_EQ(entry(), nullptr);

    eng().clock().set_time_scale(1.0f);
    // Nine frames give 0.15 s of game time and the six below bring it to 0.25 s, one step on each
    // side of the 0.2 s delay.
    run_for(0.15);
    EXPECT_EQ(entry(), nullptr) << "0.2 s of game time are not over yet";
    run_for(0.1);
    EXPECT_NE(entry(), nullptr);
}

TEST_F(LaunchTest, RefusalQuitsAtOnceAndReportsNothing) {
    start(profile(R"("privacy": {"answer": "onRefuseAndExist"}, "config": {"get_config": "{}"})"));
    frames(2);
    EXPECT_TRUE(eng().app().quit_requested());
    // Runs well past the agreement delay, to show that the refusal started no delayed work; the
    // configuration in the profile is never asked for.
    run_for(1.0);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(calls_of("getConfig"), 0u);
    EXPECT_EQ(entry(), nullptr);
}

TEST_F(LaunchTest, LoadingEndClearsTheInstanceOnly) {
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"}, "config": {"get_config": "{}"})"));
    ASSERT_TRUE(frames_until([&] { return entry() != nullptr; }, 120));
    // Kept in a local pointer because LoadingEnd() clears the static one; the object itself
    // remains and can still be asked.
    Launcher* launcher = Launcher::instance;
    launcher->LoadingEnd();
    EXPECT_EQ(Launcher::instance, nullptr);
    EXPECT_TRUE(launcher->is_into_game());
    EXPECT_NE(entry(), nullptr);
}

}  // namespace
}  // namespace launch_tests
