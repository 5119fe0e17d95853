// The bridge against the real hosts: the same expectations for the desktop host and the Java
// host (skipped only when no JVM can start here).
#include <gtest/gtest.h>

#include "engine/prefs/Prefs.h"
#include "host/HostFactory.h"
#include "host/RecordingHost.h"
#include "support/EngineFixture.h"
#include "tests/sdk/HostOperations.h"

namespace {

// One row of the parameter table: the name becomes the test suffix, and the flag says whether a
// missing JVM may skip the test instead of failing it.
struct HostKind {
    std::string name;
    std::shared_ptr<engine::JavaBridge> (*make)(const host::HostProfile&);
    bool may_be_unavailable;
};

// The placeholder lets a call without arguments fail the comparison instead of indexing an empty
// vector.
std::string payload_of(const host::HostCall& call) {
    return call.args.empty() ? "<none>" : engine::java_value_text(call.args[0]);
}

// The constructor prepares the preferences, the scene object and a default profile, but creates no
// host. A test changes `profile` first and then calls START_HOST, because the profile is handed
// over at that point.
class HostContract : public testing_support::EngineTest, public testing::WithParamInterface<HostKind> {
protected:
    HostContract() {
        engine::Prefs::use(prefs);
        scene().create_object("KWTorvaManager")->add_component<SdkMono>();
        profile.privacy = host::TimedMessage{{"onAgreeAlready", ""}, {host::When::After::Splash, 2, 0.0}};
        profile.on_get_config =
            host::TimedMessage{{"onGetConfig", R"({"forbid_pai":true})"}, {host::When::After::Splash, 3, 0.0}};
        profile.client_info = R"({"channel_name":"vivo","device_id":"host-dev","version_name":"3.1"})";
        profile.cipher_key = std::string(64, 'a');
        profile.ngister_secret = "contract-secret";
    }
    // The bridge and the preferences are set process-wide, so both are cleared here to keep this
    // test's objects from staying current for the next one.
    ~HostContract() override {
        engine::JavaBridge::use(nullptr);
        engine::Prefs::use(nullptr);
    }

    // Starts the host of this run with `profile`; skips when the Java host cannot start here.
    void start() {
        try {
            bridge = GetParam().make(profile);
        } catch (const engine::JavaError& error) {
            // Only a machine without a usable JVM is a reason to skip; any other failure counts.
            std::string what = error.what();
            bool no_jvm = what.find("JVM could not start") != std::string::npos ||
                          what.find("has no Java host") != std::string::npos;
            // Both conditions are needed to skip: a desktop failure is rethrown whatever its text,
            // and so is a Java failure with any other message.
            if (!GetParam().may_be_unavailable || !no_jvm) throw;
            GTEST_SKIP() << GetParam().name << " host unavailable: " << what;
        }
        engine::JavaBridge::use(bridge);
    }
    host::RecordingHost& recorder() { return host::recorder_of(*bridge); }
    SdkMgr& sdk() { return SdkMgr::Instance(); }
    // Runs frames until pred holds, letting the host's threads send what they queued.
    template <class Pred>
    bool until(Pred pred) {
        // Draining comes before each check, so pred sees the effect of messages that host threads
        // had queued by then.
        return frames_until(
            [&] {
                recorder().drain();
                return pred();
            },
            600);
    }

    host::HostProfile profile;
    std::shared_ptr<engine::PreferencesStore> prefs{engine::make_memory_preferences()};
    std::shared_ptr<engine::JavaBridge> bridge;
};

// A macro, because the skip inside start() returns only from start(); the return here has to leave
// the test body itself before it uses a null bridge.
#define START_HOST()         \
    start();                 \
    if (IsSkipped()) return; \
    ASSERT_NE(bridge, nullptr)

TEST_P(HostContract, EachOperationMakesItsOneHostCallWithItsArguments) {
    START_HOST();
    sdk().Init();
    ASSERT_EQ(recorder().calls_of("FinishCustomSplash").size(), 1u);
    for (const auto& op : testing_support::host_operations()) {
        SCOPED_TRACE(op.name);
        // Counted afresh for each operation, so calls made by Init or by earlier operations do not
        // matter. The size assertion below also guarantees that back() has an element.
        auto before = recorder().calls().size();
        op.run(sdk());
        auto calls = recorder().calls();
        ASSERT_EQ(calls.size(), before + 1);
        const auto& call = calls.back();
        EXPECT_EQ(call.class_name, "com.android.TorvaInteractHelper");
        EXPECT_EQ(call.method, op.method);
        EXPECT_EQ(call.args, op.args);
        EXPECT_EQ(call.error, std::nullopt);
    }
}

TEST_P(HostContract, CipherRoundTripsThroughTheHost) {
    START_HOST();
    sdk().Init();
    // The cipher text itself is not compared; the test only requires that decrypting gives back
    // the exact input.
    std::string cipher = sdk().GetEncryptData(R"({"data":{"url":"http://127.0.0.1/"}})");
    EXPECT_EQ(sdk().GetDecryptData(cipher), R"({"data":{"url":"http://127.0.0.1/"}})");
}

TEST_P(HostContract, HostMessagesReachTheRegisteredCallbacks) {
    START_HOST();
    sdk().Init();
    int agreed = 0;
    std::string config;
    // Both callbacks are registered before any frames are run here, since a message that arrives
    // without its callback is dropped.
    sdk().OnAgreeAlready([&] { ++agreed; });
    sdk().SetOnGetCoinfig([&](const std::string& text) { config = text; });
    // The wait needs exactly one agreement, so a message delivered twice before the config arrives
    // makes it fail.
    EXPECT_TRUE(until([&] { return agreed == 1 && !config.empty(); }));
    EXPECT_EQ(config, R"({"forbid_pai":true})");
    EXPECT_EQ(agreed, 1);
}

TEST_P(HostContract, MessageBeforeRegistrationIsDropped) {
    // Has to precede START_HOST, which builds the host from the profile.
    profile.privacy = host::TimedMessage{{"onAgreeAndEnter", ""}, {host::When::After::Create, 0, 0.0}};
    START_HOST();
    std::vector<std::string> delivered;
    // The observer sees messages even when no callback is registered, which is how the test knows
    // that the message has come and gone.
    eng().add_message_observer([&](const engine::CallbackMessage& m) { delivered.push_back(m.name); });
    sdk().Init();
    // The answer arrives while no callback is registered.
    ASSERT_TRUE(until([&] { return !delivered.empty(); }));
    EXPECT_EQ(delivered, std::vector<std::string>{"onAgreeAndEnter"});
    int entered = 0;
    sdk().OnAgreeAndEnter([&] { ++entered; });
    // The extra frames give a message that was held back the chance to arrive; the count staying 0
    // shows that late registration replays nothing.
    frames(10);
    EXPECT_EQ(entered, 0);
}

TEST_P(HostContract, AnswersToRequestsReachTheirCallbacks) {
    profile.wechat_code = "wx-code";
    profile.sm_id = "sm-1";
    profile.reward_video = {{"onVideoOpensuccess", "o"}, {"onVideoFinish", "f"}, {"onVideoClose", "c"}};
    START_HOST();
    sdk().Init();
    std::vector<std::string> seen;
    // Each callback adds its label and the received text to one shared list, so "wx:" with
    // "wx-code" becomes "wx:wx-code" and the order across callbacks can be checked.
    auto note = [&](const char* label) { return [&seen, label](const std::string& t) { seen.push_back(label + t); }; };
    sdk().WxLogin(note("wx:"));
    sdk().RequestSMId(note("sm:"));
    // The parameters run finish, error, close, open, info, which is not the order of arrival. The
    // error and info callbacks are passed too, so an unexpected call to either would show in the
    // list.
    sdk().showAd(false, note("finish:"), note("error:"), note("close:"), note("open:"), note("info:"));
    // Five entries: one login answer, one id answer and the three scripted video messages.
    EXPECT_TRUE(until([&] { return seen.size() == 5; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"wx:wx-code", "sm:sm-1", "open:o", "finish:f", "close:c"}));
}

TEST_P(HostContract, ClientInfoIsFetchedOnceAndNamesTheDevice) {
    START_HOST();
    sdk().Init();
    // Asked before the client info has been fetched, so the id is generated and stored in the
    // preferences. Once GetClientInfo has run, the same call returns the host's "host-dev", while
    // the stored id stays as it was.
    std::string made = sdk().GetDeviceId();
    EXPECT_EQ(made.rfind("_deviceId_", 0), 0u);
    EXPECT_EQ(prefs->get("_deviceId"), made);
    EXPECT_EQ(sdk().GetClientInfo().channel_name, "vivo");
    EXPECT_EQ(sdk().GetClientInfo().version_name, "3.1");
    // Two GetClientInfo calls were made above, yet the host saw one, so the second was answered
    // from the kept result.
    EXPECT_EQ(recorder().calls_of("getClientInfo").size(), 1u);
    EXPECT_EQ(sdk().GetDeviceId(), "host-dev");
    EXPECT_EQ(prefs->get("_deviceId"), made);
}

TEST_P(HostContract, ReportsReachTheHostAsWritten) {
    START_HOST();
    // Stored before Init so that the device id in the payloads is a known value rather than a
    // generated one.
    prefs->set("_deviceId", "dev-7");
    sdk().Init();
    engine::json::Json values = engine::json::Json::object();
    values["user_id"] = "";
    sdk().Report("click_agree_toggle", values, false);
    // The two Report calls differ only in the last flag; one reaches reportData and the other
    // reportCoreData, with identical payloads.
    sdk().Report("click_agree_toggle", values, true);
    sdk().ReportData("GameProgress", "LoadAllAsset", "End");
    // The device_id entry is added by the SDK after the caller's values, and the empty user_id is
    // sent rather than left out.
    const std::string table_payload =
        R"({"eventName":"click_agree_toggle","params":[{"paramName":"user_id","paramValue":""},)"
        R"({"paramName":"device_id","paramValue":"dev-7"}]})";
    auto reports = recorder().calls_of("reportData");
    // Two calls: one of the Report calls and the ReportData call, which carries its key and value
    // as the only parameter and gets no device_id.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(payload_of(reports[0]), table_payload);
    EXPECT_EQ(payload_of(reports[1]),
              R"({"eventName":"GameProgress","params":[{"paramName":"LoadAllAsset","paramValue":"End"}]})");
    auto core = recorder().calls_of("reportCoreData");
    ASSERT_EQ(core.size(), 1u);
    EXPECT_EQ(payload_of(core[0]), table_payload);
}

TEST_P(HostContract, HostFailurePropagatesToTheCaller) {
    // Scripts a failure for one existing method, so the test covers both a host method that fails
    // and a name the host does not have.
    profile.failures["getScreenWidth"] = "screen unavailable";
    START_HOST();
    sdk().Init();
    EXPECT_THROW(sdk().GetScreenWidth(), engine::JavaError);
    EXPECT_THROW(sdk().TorvaCallMessage<std::string>("noSuchMethod"), engine::JavaError);
    // A text argument where the host method takes an int: no such method.
    EXPECT_THROW(sdk().TorvaCallMessage<std::int32_t>("getActivityNumByDate", SdkMgr::Args{std::int32_t{3}}),
                 engine::JavaError);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostContract,
                         testing::Values(HostKind{"desktop", &host::make_desktop_host, false},
                                         HostKind{"java", &host::make_java_host, true}),
                         [](const testing::TestParamInfo<HostKind>& param_info) { return param_info.param.name; });

}  // namespace
