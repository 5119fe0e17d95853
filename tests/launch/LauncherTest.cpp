#include "LaunchFixture.h"

namespace launch_tests {
namespace {

constexpr const char* kNoPrivacyAnswer = R"("privacy": {"answer": "none"})";

std::string profile(const std::string& members) { return "{" + members + "}"; }

TEST_F(LaunchTest, ColdStartWithoutUpdateReportsEachStageAndCreatesTheEntryUnderTheLauncher) {
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"}, "config": {"get_config": {"forbid_pai": true}})"));
    EXPECT_EQ(Launcher::instance, scene().find_active("Main")->get_component<Launcher>());
    EXPECT_EQ(eng().app().target_frame_rate(), 60);
    EXPECT_TRUE(eng().app().never_sleep());
    EXPECT_EQ(calls_of("FinishCustomSplash"), 1u);

    ASSERT_TRUE(frames_until([&] { return entry() != nullptr; }, 120));
    const std::vector<std::string> expected = {
        "u_loading_page_show", "GameProgress", "GameProgress", "GameProgress", "GameProgress"};
    EXPECT_EQ(report_names(), expected);
    std::vector<std::pair<std::string, std::string>> stages;
    for (const auto& r : reports_of("GameProgress"))
        stages.emplace_back(r.params.at(0).at("paramName"), r.params.at(0).at("paramValue"));
    const std::vector<std::pair<std::string, std::string>> expected_stages = {
        {"CheckVersion", "Begin"}, {"CheckVersion", "End"}, {"LoadAllAsset", "Begin"}, {"LoadAllAsset", "End"}};
    EXPECT_EQ(stages, expected_stages);
    // Without an update the bar is never shown; the entry is a child of the launcher's object.
    EXPECT_FALSE(loading().bar_root->active_self());
    EXPECT_EQ(entry()->parent(), &Launcher::instance->game_object());
    EXPECT_TRUE(entry()->find("Panel"));
    EXPECT_TRUE(GameDefine::forbid_pai);
    EXPECT_TRUE(Launcher::instance->is_into_game());
}

TEST_F(LaunchTest, BothAgreementMessagesRunGameInitTwiceButEnterTheGameOnce) {
    start(profile(std::string(kNoPrivacyAnswer) + R"(, "config": {"get_config": {"forbid_pai": true}})"));
    post("onAgreeAlready");
    post("onAgreeAndEnter");
    run_for(0.4);
    EXPECT_EQ(log->count("++++++++++++++++2222"), 0u) << "the delay is 0.5 s";
    run_for(1.0);
    EXPECT_EQ(log->count("++++++++++++++++2222"), 2u);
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
    run_for(0.6);
    auto shown = reports_of("u_loading_page_show");
    ASSERT_EQ(shown.size(), 1u);
    const std::string stamp = shown[0].value("timeStemp").get<std::string>();
    ASSERT_FALSE(stamp.empty());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    EXPECT_GE(stamp.size(), 13u) << "milliseconds since 1970";
}

TEST_F(LaunchTest, ConfigurationOnlyByCallbackWaitsForTheCallback) {
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"},
        "config": {"get_config": "", "on_get_config": {"text": {"forbid_red_envelope": true, "ysdk_flag": true},
                                                       "when": {"after": "splash", "seconds": 2.0}}},
        "client_info": {"channel_name": "honor"})"));
    run_for(1.0);
    EXPECT_TRUE(log->contains(engine::Severity::Error, "SdkMgr.Instance.GetConfig() 为空！！"));
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(Launcher::instance->is_into_game());

    ASSERT_TRUE(frames_until([&] { return entry() != nullptr; }, 240));
    EXPECT_EQ(reports_of("u_loading_page_show").size(), 1u);
    EXPECT_TRUE(GameDefine::forbid_red_envelope);
    EXPECT_FALSE(GameDefine::forbid_pai);
    EXPECT_TRUE(GameDefine::auth_type);
    EXPECT_TRUE(loading().Type2->active_self());
    EXPECT_FALSE(loading().Type1->active_self());
}

TEST_F(LaunchTest, ACallbackBeforeTheAgreementDelayIsDroppedAndStartUpWaits) {
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"},
        "config": {"get_config": "", "on_get_config": {"text": "{}", "when": {"after": "splash", "seconds": 0.1}}})"));
    run_for(3.0);
    EXPECT_EQ(calls_of("getConfig"), 1u);
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(Launcher::instance->is_into_game());
}

TEST_F(LaunchTest, ConfigurationBothWaysEntersOnceAndTheCallbackStillUpdatesSwitchesAndBackground) {
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"},
        "config": {"get_config": {"forbid_pai": true},
                   "on_get_config": {"text": {"forbid_red_envelope": true, "forbid_pai": false},
                                     "when": {"after": "splash", "seconds": 3.0}}},
        "client_info": {"channel_name": "vivo"})"));
    run_for(1.0);
    EXPECT_TRUE(GameDefine::forbid_pai);
    EXPECT_FALSE(GameDefine::forbid_red_envelope);
    EXPECT_TRUE(loading().Type1->active_self()) << "the synchronous path chooses no background";
    EXPECT_EQ(reports_of("u_loading_page_show").size(), 1u);

    run_for(3.0);
    EXPECT_EQ(calls_of("getConfig"), 1u);
    EXPECT_FALSE(GameDefine::forbid_pai);
    EXPECT_TRUE(GameDefine::forbid_red_envelope);
    EXPECT_TRUE(loading().Type2->active_self());
    EXPECT_FALSE(loading().Type1->active_self());
    EXPECT_EQ(reports_of("u_loading_page_show").size(), 1u);
    std::size_t checks = 0;
    for (const auto& r : reports_of("GameProgress")) checks += r.value("CheckVersion") == "Begin";
    EXPECT_EQ(checks, 1u);
}

TEST_F(LaunchTest, TheChannelChoosesTheReviewBackgroundOnlyForThreeExactNames) {
    struct Case {
        const char* client_info;
        bool shenhe;
    };
    const Case cases[] = {
        {R"({"channel_name": "vivo"})", true},    {R"({"channel_name": "xiaomi"})", true},
        {R"({"channel_name": "honor"})", true},   {R"({"channel_name": "Vivo"})", false},
        {R"({"channel_name": "XIAOMI"})", false}, {R"({"channel_name": "vivo "})", false},
        {R"({"channel_name": "oppo"})", false},   {R"({"channel_name": ""})", false},
        {R"({})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client_info);
        restart();
        start(profile(std::string(R"("privacy": {"answer": "onAgreeAndEnter"},
            "config": {"get_config": "", "on_get_config": {"text": "{}", "when": {"after": "splash", "seconds": 1.0}}},
            "client_info": )") + c.client_info));
        // The opposite of what the callback must choose, so every outcome is a change.
        loading().Type1->set_active(c.shenhe);
        loading().Type2->set_active(!c.shenhe);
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
        GameDefine::forbid_red_envelope = GameDefine::forbid_pai = GameDefine::auth_type = true;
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
    const std::string by_callback = R"("get_config": "", "on_get_config": {"when": {"after": "splash", "seconds": 1.0}, "text": )";
    const Case cases[] = {
        {"a switch, read at once", R"("config": {"get_config": {"forbid_pai": 1, "forbid_red_envelope": true}})",
         R"(ConfmeData: member "forbid_pai" has the wrong type (number); its default is kept)", false, true, false},
        {"a switch, by callback",
         R"("config": {)" + by_callback + R"({"forbid_pai": "yes", "forbid_red_envelope": true}}}, "client_info": {"channel_name": "vivo"})",
         R"(ConfmeData: member "forbid_pai" has the wrong type (string); its default is kept)", false, true, true},
        {"client information, read at once",
         R"("config": {"get_config": {"forbid_pai": true}}, "client_info": {"network_type": "4", "channel_name": "vivo"})",
         R"(ClientInfo: member "network_type" has the wrong type (string); its default is kept)", true, false, false},
        {"client information, by callback",
         R"("config": {)" + by_callback + R"({"forbid_pai": true}}}, "client_info": {"network_type": 4.5, "channel_name": "vivo"})",
         R"(ClientInfo: member "network_type" has the wrong type (number); its default is kept)", true, false, true},
        {"configuration that is not JSON", R"("config": {"get_config": "{\"forbid_pai\": 1"})", "", false, false, false},
        {"configuration nested too deeply",
         R"("config": {"get_config": "{\"forbid_pai\": )" + std::string(40000, '[') + std::string(40000, ']') + R"(}"})",
         "", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        log->clear();
        start(profile(R"("privacy": {"answer": "onAgreeAndEnter"}, )" + c.members));
        if (c.error.empty()) {
            run_for(3.0);
            EXPECT_FALSE(Launcher::instance->is_into_game());
            EXPECT_EQ(entry(), nullptr);
            std::size_t refusals = 0;
            for (const auto& line : log->texts()) refusals += line.find("the host's configuration: JSON ") != std::string::npos;
            EXPECT_EQ(refusals, 1u) << "the refusal names the input";
            continue;
        }
        ASSERT_TRUE(frames_until([&] { return entry() != nullptr; }, 240));
        EXPECT_EQ(log->count(c.error), 1u) << testing::PrintToString(log->texts());
        EXPECT_TRUE(log->contains(engine::Severity::Error, c.error));
        EXPECT_EQ(GameDefine::forbid_pai, c.pai);
        EXPECT_EQ(GameDefine::forbid_red_envelope, c.red_envelope);
        EXPECT_EQ(loading().Type2->active_self(), c.review_background);
        EXPECT_EQ(SdkMgr::Instance().GetClientInfo().network_type, 0);
    }
}

TEST_F(LaunchTest, AtTimeScaleZeroTheAgreementDelayPassesButTheEntryDelayDoesNot) {
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"}, "config": {"get_config": "{}"})"));
    eng().clock().set_time_scale(0.0f);
    run_for(0.6);
    EXPECT_EQ(log->count("++++++++++++++++2222"), 1u);
    run_for(10.0);
    ASSERT_EQ(reports_of("GameProgress").back().value("LoadAllAsset"), "End");
    EXPECT_EQ(entry(), nullptr);

    eng().clock().set_time_scale(1.0f);
    run_for(0.15);
    EXPECT_EQ(entry(), nullptr) << "0.2 s of game time are not over yet";
    run_for(0.1);
    EXPECT_NE(entry(), nullptr);
}

TEST_F(LaunchTest, RefusalQuitsAtOnceAndReportsNothing) {
    start(profile(R"("privacy": {"answer": "onRefuseAndExist"}, "config": {"get_config": "{}"})"));
    frames(2);
    EXPECT_TRUE(eng().app().quit_requested());
    run_for(1.0);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(calls_of("getConfig"), 0u);
    EXPECT_EQ(entry(), nullptr);
}

TEST_F(LaunchTest, LoadingEndClearsTheInstanceOnly) {
    start(profile(R"("privacy": {"answer": "onAgreeAndEnter"}, "config": {"get_config": "{}"})"));
    ASSERT_TRUE(frames_until([&] { return entry() != nullptr; }, 120));
    Launcher* launcher = Launcher::instance;
    launcher->LoadingEnd();
    EXPECT_EQ(Launcher::instance, nullptr);
    EXPECT_TRUE(launcher->is_into_game());
    EXPECT_NE(entry(), nullptr);
}

}  // namespace
}  // namespace launch_tests
