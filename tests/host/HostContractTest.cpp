// One contract, two hosts: every test runs against the desktop host and the Java host.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "engine/core/EventsFile.h"
#include "host/HostCipher.h"
#include "HostTestSupport.h"
#include "support/EngineFixture.h"
#include "support/TestPaths.h"

using engine::JavaResultKind;
using engine::JavaValue;
using host::HostEffect;
using host_tests::HostKind;
using host_tests::Listener;

namespace {

class HostContract : public testing_support::EngineTest, public ::testing::WithParamInterface<HostKind> {
protected:
    void SetUp() override {
        profile = host::HostProfile::parse(host_tests::contract_profile(), "contract.json");
        std::string skip;
        bridge = host_tests::make_host(GetParam(), profile, skip);
        if (!bridge) GTEST_SKIP() << skip;
        listener = scene().create_object("KWTorvaManager")->add_component<Listener>();
    }
    void TearDown() override {
        if (bridge) host::recorder_of(*bridge).drain();
        engine::EventsFile::close();
    }

    host::RecordingHost& host() { return host::recorder_of(*bridge); }
    JavaValue call(const std::string& method, std::vector<JavaValue> args = {},
                   JavaResultKind kind = JavaResultKind::None) {
        return bridge->call_static(host::kHelperClass, method, args, kind);
    }
    std::string text_call(const std::string& method, std::vector<JavaValue> args) {
        return std::get<std::string>(call(method, std::move(args), JavaResultKind::Text));
    }
    // Lets the host's own thread finish, then runs frames until the listener holds `count`
    // messages (bounded).
    bool wait_for_messages(std::size_t count) {
        host().drain();
        return frames_until([&] { return listener->got.size() >= count; }, 10);
    }

    host::HostProfile profile;
    std::shared_ptr<engine::JavaBridge> bridge;
    Listener* listener = nullptr;
};

struct MethodCase {
    std::string method;
    std::vector<JavaValue> args;
    JavaResultKind kind;
    JavaValue result;
    std::optional<HostEffect> effect;
};

TEST_P(HostContract, AnswersEveryHostMethodWithItsDeclaredTypes) {
    using K = JavaResultKind;
    const std::string client_info = R"({"channel_name":"xiaomi","version_name":"1.2.3","device_id":"dev-42"})";
    const std::vector<MethodCase> cases{
        {"getScreenWidth", {}, K::Int, 720, {}},
        {"getScreenHeight", {}, K::Int, 1280, {}},
        {"isNetworkAvailable", {}, K::Int, 2, {}},
        {"hasSafeArea", {}, K::Bool, true, {}},
        {"getCurrentCountry", {}, K::Text, std::string("US"), {}},
        {"getRealCountry", {}, K::Text, std::string("CN"), {}},
        {"getChannelName", {}, K::Text, std::string("honor"), {}},
        {"getVersionName", {}, K::Text, std::string("2.0.1"), {}},
        {"getVersionCode", {}, K::Int, 21, {}},
        {"getConfig", {}, K::Text, std::string(""), {}},
        {"getClientInfo", {}, K::Text, client_info, {}},
        {"requestTDId", {}, K::Text, std::string("td-7"), {}},
        {"getHSToken", {}, K::Text, std::monostate{}, {}},  // a null String
        {"getActivityNumByDate", {std::string("2024-05-01")}, K::Int, 3, {}},
        {"getActivityNumByDate", {std::string("2024-05-02")}, K::Int, 0, {}},
        {"setServerIpCountry", {std::string("JP")}, K::None, {}, HostEffect{"server_ip_country", {"JP"}}},
        {"torvaLog",
         {std::string("1"), std::string("msg"), std::string("0")},
         K::None,
         {},
         HostEffect{"torva_log", {"1", "msg", "0"}}},
        {"onJump",
         {std::string("https://example.test/x")},
         K::None,
         {},
         HostEffect{"jump", {"https://example.test/x"}}},
        {"FinishCustomSplash", {}, K::None, {}, HostEffect{"splash_finished", {}}},
        {"reportData",
         {std::string(R"({"eventName":"e"})")},
         K::None,
         {},
         HostEffect{"report", {R"({"eventName":"e"})"}}},
        {"reportCoreData", {std::string("{}")}, K::None, {}, HostEffect{"core_report", {"{}"}}},
        {"reportKeyBehavior", {}, K::None, {}, HostEffect{"key_behavior", {}}},
        {"showRewardVideoAd",
         {std::string(R"({"is_force":true})")},
         K::None,
         {},
         HostEffect{"reward_video", {R"({"is_force":true})"}}},
        {"wxLogin", {}, K::None, {}, HostEffect{"wx_login", {}}},
        {"ysdkLogin", {}, K::None, {}, HostEffect{"ysdk_login", {}}},
        {"requestSMId", {}, K::None, {}, HostEffect{"sm_id_request", {}}},
        {"setUserInfo",
         {std::string(R"({"user_id":"u1"})")},
         K::None,
         {},
         HostEffect{"user_info", {R"({"user_id":"u1"})"}}},
        {"openWebViewDialog",
         {std::string("Help"), std::string("https://h.test/"), 2, std::string(R"({"gender":"f"})")},
         K::None,
         {},
         HostEffect{"web_dialog", {"Help", "https://h.test/", "2", R"({"gender":"f"})"}}},
        {"showToast", {std::string("你好 👋")}, K::None, {}, HostEffect{"toast", {"你好 👋"}}},
        {"showCustomToast",
         {std::string(R"({"tips":"x"})")},
         K::None,
         {},
         HostEffect{"custom_toast", {R"({"tips":"x"})"}}},
        {"setVibrator", {200}, K::None, {}, HostEffect{"vibrate", {"200"}}},
        {"cancelVibrator", {}, K::None, {}, HostEffect{"vibrate_cancel", {}}},
        {"finishActivity", {}, K::None, {}, HostEffect{"finish_activity", {}}},
    };
    std::vector<HostEffect> expected_effects;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(call(c.method, c.args, c.kind), c.result);
        if (c.effect) expected_effects.push_back(*c.effect);
    }
    EXPECT_EQ(host().effects(), expected_effects);
    auto calls = host().calls();
    ASSERT_EQ(calls.size(), cases.size());
    EXPECT_EQ(calls[3].method, "hasSafeArea");
    EXPECT_EQ(calls[3].result, JavaValue(true));
    EXPECT_EQ(host().calls_of("getActivityNumByDate").size(), 2u);
}

TEST_P(HostContract, MismatchedSignaturesUnknownMethodsAndClassesRaiseJavaError) {
    using K = JavaResultKind;
    struct Bad {
        std::string method;
        std::vector<JavaValue> args;
        K kind;
    };
    const std::vector<Bad> cases{
        {"getScreenWidth", {std::string("x")}, K::Int},  // extra argument
        {"getConfig", {}, K::Int},                       // wrong result kind
        {"showToast", {1}, K::None},                     // int for a String
        {"setVibrator", {std::string("200")}, K::None},  // String for an int
        {"openWebViewDialog", {std::string("t"), std::string("u"), std::string("0"), std::string("")}, K::None},
        {"hasSafeArea", {}, K::Int},
        {"showToast", {std::monostate{}}, K::None},  // no value
        {"noSuchMethod", {}, K::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        try {
            call(c.method, c.args, c.kind);
            ADD_FAILURE() << "no JavaError";
        } catch (const engine::JavaError& error) {
            EXPECT_NE(std::string(error.what()).find(c.method), std::string::npos) << error.what();
        }
    }
    EXPECT_TRUE(host().effects().empty()) << "a rejected call must not run";
    auto failed = host().calls_of("noSuchMethod");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].error.has_value());

    EXPECT_THROW(bridge->create_object("com.example.Missing", {}), engine::JavaError);
    EXPECT_THROW(bridge->call_static("com.example.Missing", "getConfig", {}, K::Text), engine::JavaError);
    std::vector<JavaValue> args{1};
    EXPECT_THROW(bridge->create_object(host::kHelperClass, args), engine::JavaError);
    auto helper = bridge->create_object(host::kHelperClass, {});
    EXPECT_EQ(helper->class_name(), host::kHelperClass);
    EXPECT_EQ(helper->to_string().rfind(std::string(host::kHelperClass) + "@", 0), 0u) << helper->to_string();
}

TEST_P(HostContract, HostExceptionsSurfaceWithTheirMessage) {
    auto message_of = [&](const std::string& method, std::vector<JavaValue> args, JavaResultKind kind) {
        try {
            call(method, std::move(args), kind);
        } catch (const engine::JavaError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message_of("showShortcutInfo", {std::string("s")}, JavaResultKind::None),
              "java.lang.RuntimeException: shortcut service down");
    EXPECT_EQ(message_of("getAesDncrypData", {std::string("not base64!")}, JavaResultKind::Text),
              "java.lang.IllegalArgumentException: cannot decipher: not base64");
    auto sealed = host::HostCipher(profile).encipher("{\"data\":1}");
    sealed[20] = sealed[20] == 'A' ? 'B' : 'A';
    EXPECT_EQ(message_of("getAesDncrypData", {sealed}, JavaResultKind::Text),
              "java.lang.IllegalArgumentException: cannot decipher: authentication failed");
}

TEST_P(HostContract, CipherAndSignatureAgreeWithTheProfilesHelpers) {
    host::HostCipher cipher(profile);
    const std::string plain = R"({"data":{"status":1,"url":"http://127.0.0.1:8080/res/"},"note":"版本 ✓"})";
    std::string by_host = text_call("getAesEncrypData", {plain});
    EXPECT_EQ(by_host.find('"'), std::string::npos);
    EXPECT_EQ(cipher.decipher(by_host), plain);
    EXPECT_EQ(text_call("getAesDncrypData", {cipher.encipher(plain)}), plain);
    EXPECT_NE(text_call("getAesEncrypData", {plain}), by_host) << "a fresh nonce per text";

    std::string signature =
        text_call("getNgister", {std::string("/tv3update"), std::string("1700000000"), std::string("0f3a-uuid")});
    EXPECT_EQ(signature, host::ngister(profile, "/tv3update", "1700000000", "0f3a-uuid"));
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_NE(signature, text_call("getNgister",
                                   {std::string("/tv3update"), std::string("1700000001"), std::string("0f3a-uuid")}));
}

TEST_P(HostContract, PrivacyAnswerAndConfigurationArriveAtTheConfiguredTime) {
    bridge->create_object(host::kHelperClass, {});
    frames(2);
    EXPECT_TRUE(listener->got.empty()) << "both wait for the splash request";
    call("FinishCustomSplash");
    call("FinishCustomSplash");  // a second request starts nothing new
    frames(3);
    EXPECT_TRUE(listener->got.empty()) << "the privacy answer comes 3 frames after the splash";
    frames(1);
    ASSERT_EQ(listener->names(), std::vector<std::string>{"onAgreeAndEnter"});
    EXPECT_EQ(listener->got[0].thread, std::this_thread::get_id());

    frames(3, 0.1);  // 0.4 s of real time since the splash
    EXPECT_EQ(listener->got.size(), 1u) << "the configuration comes 0.5 s after the splash";
    ASSERT_TRUE(frames_until([&] { return listener->got.size() == 2; }, 3, 0.1));
    EXPECT_EQ(listener->got[1].name, "onGetConfig");
    EXPECT_EQ(listener->got[1].text, R"({"forbid_pai":true})");
    frames(30, 0.1);
    EXPECT_EQ(listener->got.size(), 2u) << "each is sent once";
}

TEST_P(HostContract, AnswersSentFromTheHostsThreadAreDeliveredOnTheMainThread) {
    call("showRewardVideoAd", {std::string(R"({"is_force":false})")});
    call("wxLogin");
    call("requestSMId");
    call("ysdkLogin");
    ASSERT_TRUE(wait_for_messages(6));
    EXPECT_EQ(listener->names(), (std::vector<std::string>{"onVideoOpensuccess", "onVideoFinish", "onVideoClose",
                                                           "onGetWechatCode", "getSMId", "onYSDKLoginSuccess"}));
    EXPECT_EQ(listener->got[1].text, "done");
    EXPECT_EQ(listener->got[3].text, "wx-code-1");
    EXPECT_EQ(listener->got[4].text, "sm-9");
    for (const auto& got : listener->got) EXPECT_EQ(got.thread, std::this_thread::get_id()) << got.name;

    // Calls may come from another thread too (the JVM attaches it).
    JavaValue width;
    std::thread([&] { width = call("getScreenWidth", {}, JavaResultKind::Int); }).join();
    EXPECT_EQ(width, JavaValue(720));
}

TEST_P(HostContract, EventsFileHoldsCallsAndMessagesWithoutSecrets) {
    testing_support::TempDir dir;
    std::string path = (dir.path() / "events.jsonl").string();
    engine::EventsFile::open(path);
    call("getScreenWidth", {}, JavaResultKind::Int);
    call("openWebViewDialog", {std::string("T"), std::string("U"), 0, std::string("")});
    call("requestTDId", {}, JavaResultKind::Text);
    call("getHSToken", {}, JavaResultKind::Text);
    call("getNgister", {std::string("/r"), std::string("1"), std::string("n")}, JavaResultKind::Text);
    call("wxLogin");
    ASSERT_TRUE(wait_for_messages(1));

    // Every line is on disk already, before the file is closed.
    std::ifstream in(path);
    std::vector<nlohmann::ordered_json> events;
    for (std::string line; std::getline(in, line);) events.push_back(nlohmann::ordered_json::parse(line));
    ASSERT_EQ(events.size(), 7u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : events[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "method", "args", "result", "frame", "time"}));
    EXPECT_EQ(events[0]["kind"], "host_call");
    EXPECT_EQ(events[0]["result"], 720);
    EXPECT_EQ(events[1]["args"], nlohmann::ordered_json::parse(R"(["T","U",0,""])"));
    EXPECT_FALSE(events[1].contains("result")) << "a method without result";
    EXPECT_EQ(events[2]["result"], "<redacted>");
    EXPECT_TRUE(events[3]["result"].is_null());
    EXPECT_EQ(events[6]["kind"], "host_message");
    EXPECT_EQ(events[6]["object"], "KWTorvaManager");
    EXPECT_EQ(events[6]["name"], "onGetWechatCode");
    EXPECT_EQ(events[6]["text"], "<redacted>");
    EXPECT_GE(events[6]["frame"].get<int>(), 1);

    std::ifstream again(path);
    std::string all((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    for (const char* secret : {"wx-code-1", "td-7", host_tests::kCipherKey, host_tests::kNgisterSecret})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostContract, ::testing::Values(HostKind::Desktop, HostKind::Java),
                         host_tests::kind_name);

}  // namespace
