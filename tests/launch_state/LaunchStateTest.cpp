/*
 * Pins the launch state kept in static members: the values the process starts with, the addresses
 * derived from them, their restoring, the gated log and the start-up hook. A global test
 * environment copies the start values before the first test, because later tests overwrite the
 * same members. The tests on the shared fixtures count on finding those start values again, so
 * what one test changes has to be undone before the next. Log lines reach the capture only while
 * the log switch is on, and the hook's line passes through the same gate.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/core/Errors.h"
#include "engine/scene/ComponentRegistry.h"
#include "engine/scene/Scene.h"
#include "engine/scene/SceneObject.h"
#include "game/launch/ConsoleToScreen.h"
#include "game/launch/Debug.h"
#include "game/launch/DeploymentSettings.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/launch/VersionConfig.h"
#include "support/EngineFixture.h"

using engine::Severity;

namespace {

// The values as the process started, read before the first test runs (and so before any test
// or reset touched them).
struct StartValues : ::testing::Environment {
    void SetUp() override {
        clientAppVersion = GameDefine::clientAppVersion;
        baseVersion = GameDefine::baseVersion;
        resVersion = GameDefine::resVersion;
        gameName = GameDefine::gameName;
        totalSize = GameDefine::totalSize;
        country = GameDefine::Country;
        // The order here is the order of the bool list in EveryValueStartsAsBuilt, so a flag added
        // or moved in one place has to be added or moved in the other.
        flags = {GameDefine::IsLog,
                 GameDefine::IsOnLine,
                 GameDefine::isFullPackage,
                 GameDefine::isVersion,
                 GameDefine::forbid_red_envelope,
                 GameDefine::forbid_pai,
                 GameDefine::auth_type,
                 GameDefine::IsAndroid,
                 GameDefine::IsDownLoadResInEditor,
                 Debug::EnableLog};
        ResURL = GameDefine::ResURL;
        key = GameDefine::key();
        versions = {VersionConfig::app_version, VersionConfig::res_version, VersionConfig::VersionFileName};
        downLoadPath = DownloadConfig::downLoadPath;
    }
    std::string clientAppVersion, baseVersion, resVersion, gameName, ResURL, key, downLoadPath;
    // The -1, like CN for the country below, differs from the expected start value (0 and EN), so
    // a copy that was not made shows up as a failure.
    std::int64_t totalSize = -1;
    ::Country country = ::Country::CN;
    std::vector<bool> flags;
    std::vector<std::string> versions;
};
// GoogleTest takes ownership of the environment and deletes it, so this pointer is for reading
// only. Registering from a static initialiser gets it in before RUN_ALL_TESTS, which calls its
// SetUp.
StartValues* const g_start = static_cast<StartValues*>(::testing::AddGlobalTestEnvironment(new StartValues));

TEST(GameDefineStart, EveryValueStartsAsBuilt) {
    EXPECT_EQ(g_start->clientAppVersion, "1.0.0.1");
    EXPECT_EQ(g_start->baseVersion, "1.0.3.0");
    EXPECT_EQ(g_start->resVersion, "1.0.3.0");
    EXPECT_EQ(g_start->gameName, "Tarnibo");
    EXPECT_EQ(g_start->totalSize, 0);
    EXPECT_EQ(g_start->country, ::Country::EN);
    // The numbers are pinned as well as the names, so inserting or reordering an enumerator fails
    // here.
    EXPECT_EQ(static_cast<int>(::Country::CN), 0);
    EXPECT_EQ(static_cast<int>(::Country::EN), 1);
    EXPECT_EQ(static_cast<int>(::Country::BR), 2);
    EXPECT_EQ(static_cast<int>(::Country::ID), 3);
    // IsLog, IsOnLine, isFullPackage, isVersion, forbid_red_envelope, forbid_pai, auth_type,
    // IsAndroid, IsDownLoadResInEditor, and the log switch.
    EXPECT_EQ(g_start->flags, (std::vector<bool>{false, true, true, true, false, true, false, true, true, false}));
    EXPECT_EQ(g_start->ResURL, "");
    EXPECT_EQ(g_start->key, "kqtrBx47Hm803pe9");
    EXPECT_EQ(g_start->versions, (std::vector<std::string>{"1.0.0", "1.0.2", "VersionFile.txt"}));
    EXPECT_EQ(g_start->downLoadPath, "");
}

class GameDefineTest : public testing_support::SystemTest {};

// Sets the four texts and leaves the switches at their defaults. The server test below relies on
// the default being online.
DeploymentSettings deployment() {
    DeploymentSettings settings;
    settings.server_release_url = "http://release.test.invalid";
    settings.server_test_url = "http://staging.test.invalid/qvx";
    settings.agreement_base_url = "https://pages.test.invalid";
    settings.bundle_key = "Zz0123456789abcd";
    return settings;
}

}  // namespace

TEST_F(GameDefineTest, ServerUrlFollowsTheOnlineSwitch) {
    GameDefine::configure(deployment());
    EXPECT_EQ(GameDefine::ServerURL(), "http://release.test.invalid");
    EXPECT_TRUE(GameDefine::IsDecode());

    GameDefine::IsOnLine = false;
    EXPECT_EQ(GameDefine::ServerURL(), "http://staging.test.invalid/qvx");
    EXPECT_FALSE(GameDefine::IsDecode());
}

TEST_F(GameDefineTest, ConfigureTakesDeploymentSettingsAndStartSwitches) {
    DeploymentSettings settings = deployment();
    // Both switches start as true, so reading false afterwards shows that configure() wrote them.
    settings.is_online = false;
    settings.is_version = false;
    GameDefine::configure(settings);

    EXPECT_FALSE(GameDefine::IsOnLine);
    EXPECT_FALSE(GameDefine::isVersion);
    EXPECT_EQ(GameDefine::key(), "Zz0123456789abcd");
    EXPECT_EQ(GameDefine::AgreementBaseURL(), "https://pages.test.invalid");
    EXPECT_EQ(GameDefine::privacyUrl(), "https://pages.test.invalid/private?package_name=com.qvx.plim");
    EXPECT_EQ(GameDefine::userUrl(), "https://pages.test.invalid/user?package_name=com.qvx.plim");
    EXPECT_EQ(GameDefine::helpCenterUrl(), "https://pages.test.invalid/help_center?package_name=com.qvx.plim");
}

TEST_F(GameDefineTest, WithoutConfigureTheDefaultSettingsApply) {
    // A freshly built DeploymentSettings supplies the expected addresses. The test holds only if
    // no configure() from an earlier test is still in effect.
    DeploymentSettings defaults;
    EXPECT_EQ(GameDefine::ServerReleaseURL(), defaults.server_release_url);
    EXPECT_EQ(GameDefine::ServerTestURL(), defaults.server_test_url);
    EXPECT_EQ(GameDefine::key(), "kqtrBx47Hm803pe9");
}

TEST_F(GameDefineTest, ResUrlAsyncIsDerivedOnceAndCached) {
    struct Case {
        const char* res_url;
        const char* expected;
    };
    // The rule drops the last character, whatever it is, and appends _async/. With a closing slash
    // v3/ becomes v3_async/, without one the 3 is lost and v3 becomes v_async/, and a lone slash
    // leaves just the suffix.
    for (const Case& c :
         {Case{"http://res.test.invalid/v3/", "http://res.test.invalid/v3_async/"},
          Case{"http://res.test.invalid/v3", "http://res.test.invalid/v_async/"}, Case{"/", "_async/"}}) {
        // Without the reset the later cases would get the first case's cached address.
        SystemTestAccess::Reset<GameDefine>();
        GameDefine::ResURL = c.res_url;
        EXPECT_EQ(GameDefine::ResURL_Async(), c.expected) << c.res_url;
        GameDefine::ResURL = "http://other.test.invalid/";
        EXPECT_EQ(GameDefine::ResURL_Async(), c.expected) << "a later ResURL must not change the cache";
    }
}

TEST_F(GameDefineTest, ResUrlAsyncFailsWhileResUrlIsEmptyAndCachesNothing) {
    // An empty address has no last character to drop, hence the range error. Nothing is cached by
    // the failed call, so the one made after ResURL is set derives normally.
    EXPECT_THROW(GameDefine::ResURL_Async(), engine::ArgumentOutOfRangeError);
    GameDefine::ResURL = "http://res.test.invalid/";
    EXPECT_EQ(GameDefine::ResURL_Async(), "http://res.test.invalid_async/");
}

TEST_F(GameDefineTest, ResetSystemForTestsRestoresEveryStartValue) {
    GameDefine::configure(deployment());
    // Each member checked below is moved off its start value first, since one left at it would
    // pass even if the reset skipped it.
    GameDefine::clientAppVersion = "9";
    GameDefine::baseVersion = GameDefine::resVersion = GameDefine::gameName = "x";
    GameDefine::totalSize = 5;
    GameDefine::Country = Country::CN;
    GameDefine::IsLog = GameDefine::auth_type = GameDefine::forbid_red_envelope = true;
    GameDefine::IsOnLine = GameDefine::isFullPackage = GameDefine::isVersion = GameDefine::forbid_pai = false;
    GameDefine::ResURL = "http://res.test.invalid/";
    (void)GameDefine::ResURL_Async();
    VersionConfig::app_version = VersionConfig::res_version = VersionConfig::VersionFileName = "x";
    DownloadConfig::downLoadPath = "/tmp/data";

    ResetSystemForTests();

    EXPECT_EQ(GameDefine::clientAppVersion, "1.0.0.1");
    EXPECT_EQ(GameDefine::baseVersion, "1.0.3.0");
    EXPECT_EQ(GameDefine::resVersion, "1.0.3.0");
    EXPECT_EQ(GameDefine::gameName, "Tarnibo");
    EXPECT_EQ(GameDefine::totalSize, 0);
    EXPECT_EQ(GameDefine::Country, Country::EN);
    EXPECT_FALSE(GameDefine::IsLog);
    EXPECT_TRUE(GameDefine::IsOnLine);
    EXPECT_EQ(GameDefine::ResURL, "");
    EXPECT_TRUE(GameDefine::isFullPackage);
    EXPECT_TRUE(GameDefine::isVersion);
    EXPECT_FALSE(GameDefine::forbid_red_envelope);
    EXPECT_TRUE(GameDefine::forbid_pai);
    EXPECT_FALSE(GameDefine::auth_type);
    EXPECT_EQ(GameDefine::ServerReleaseURL(), DeploymentSettings{}.server_release_url);
    // The cache was filled before the reset, so had it survived, this call would return the
    // address derived from the earlier ResURL.
    GameDefine::ResURL = "http://fresh.test.invalid/";
    EXPECT_EQ(GameDefine::ResURL_Async(), "http://fresh.test.invalid_async/") << "the cache is cleared too";
    EXPECT_EQ(VersionConfig::app_version, "1.0.0");
    EXPECT_EQ(VersionConfig::res_version, "1.0.2");
    EXPECT_EQ(VersionConfig::VersionFileName, "VersionFile.txt");
    EXPECT_EQ(DownloadConfig::downLoadPath, "");
}

class DebugTest : public testing_support::SystemTest {
protected:
    // Writes one info, one warning and two error lines, the last with a context argument. A null
    // context leaves the message as it is.
    void write_all() {
        Debug::Log("info line");
        Debug::LogWarning(std::string("warning line"));
        Debug::LogError("error line");
        Debug::LogError("context line", nullptr);
    }
    engine::ScopedCapture log;
};

TEST_F(DebugTest, SwitchOffWritesNothingErrorsIncluded) {
    ASSERT_FALSE(Debug::EnableLog) << "the switch starts off";
    write_all();
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(DebugTest, SwitchOnWritesEachLineOnceUnchangedAtItsSeverity) {
    Debug::EnableLog = true;
    write_all();
    // Values that are not text are turned into it: the number becomes 42 and the bool becomes
    // True, with a capital T.
    Debug::Log(42);
    Debug::Log(true);
    using Line = engine::CaptureSink::Line;
    EXPECT_EQ(log->lines(), (std::vector<Line>{{Severity::Info, "info line"},
                                               {Severity::Warning, "warning line"},
                                               {Severity::Error, "error line"},
                                               {Severity::Error, "context line"},
                                               {Severity::Info, "42"},
                                               {Severity::Info, "True"}}));
}

TEST_F(DebugTest, AnyValueIsLoggableNullTextsIncluded) {
    Debug::EnableLog = true;
    // const char* and char* are tried apart because they are different types to overloads and
    // templates. A null of either must become the text null instead of being read as a string. An
    // empty optional gives null too, a filled one its value.
    const char* no_text = nullptr;
    char* no_buffer = nullptr;
    Debug::Log(no_text);
    Debug::LogWarning(no_buffer);
    Debug::LogError(no_text);
    Debug::LogError(no_text, nullptr);
    Debug::Log(nullptr);
    Debug::Log(std::optional<std::string>{});
    Debug::Log(std::optional<std::string>{"present"});
    using Line = engine::CaptureSink::Line;
    EXPECT_EQ(log->lines(), (std::vector<Line>{{Severity::Info, "null"},
                                               {Severity::Warning, "null"},
                                               {Severity::Error, "null"},
                                               {Severity::Error, "null"},
                                               {Severity::Info, "null"},
                                               {Severity::Info, "null"},
                                               {Severity::Info, "present"}}));
}

class DebugContextTest : public testing_support::EngineTest {};

TEST_F(DebugContextTest, AnErrorWithAContextNamesTheObjectAfterTheUnchangedMessage) {
    // nlohmann::json reads a braced list of name and value pairs as an object and other lists as
    // arrays, so the extra braces around Main and Canvas make arrays of one element.
    scene().load(nlohmann::json{{"objects", {{{"name", "Main"}, {"children", {{{"name", "Canvas"}}}}}}}});
    const engine::SceneObject* canvas = scene().find_active("Main")->find("Canvas");
    ASSERT_NE(canvas, nullptr);
    Debug::LogError("lost the bar", canvas);
    EXPECT_TRUE(log->lines().empty()) << "gated like every other line";
    Debug::EnableLog = true;
    Debug::LogError("lost the bar", canvas);
    // The suffix is the object's path from the scene root, not just its own name. The list holds
    // one line, so the call made while the switch was off was dropped, not kept for later.
    EXPECT_EQ(log->lines(),
              (std::vector<engine::CaptureSink::Line>{{Severity::Error, "lost the bar (object: Main/Canvas)"}}));
}

// The fixture starts without start-up hooks or their registration, and leaves none.
class ConsoleToScreenTest : public testing_support::EngineTest {};

TEST_F(ConsoleToScreenTest, StartupHookWritesNothingOnANormalStart) {
    // The log switch is off here, so the hook's line aaa does not come out; the next test turns
    // the switch on and sees it. The two frames give a late write time to show.
    ConsoleToScreen::RegisterStartupHook();
    scene().load(nlohmann::json{{"objects", nlohmann::json::array()}});
    frames(2);
    EXPECT_EQ(log->count("aaa"), 0u);
}

TEST_F(ConsoleToScreenTest, StartupHookRunsOnceWhenRegisteredTwice) {
    ConsoleToScreen::RegisterStartupHook();
    // The second registration must add nothing. Two hooks would give a count of 2 after the load,
    // which is what runs them.
    ConsoleToScreen::RegisterStartupHook();
    Debug::EnableLog = true;  // only to see that the hook ran
    scene().load(nlohmann::json{{"objects", nlohmann::json::array()}});
    EXPECT_EQ(log->count("aaa"), 1u);
}

TEST(LaunchStateComponents, ConsoleToScreenIsCreatableByName) {
    // Registration comes first because the registry creates the component by its name.
    RegisterLaunchStateComponents();
    auto component = engine::ComponentRegistry::instance().create("ConsoleToScreen");
    // The cast gives null both for a component of another type and for an empty result, so one
    // check covers both.
    EXPECT_NE(dynamic_cast<ConsoleToScreen*>(component.get()), nullptr);
}
