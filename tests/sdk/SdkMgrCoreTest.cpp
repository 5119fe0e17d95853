/*
 * Pins down the core of SdkMgr: start-up, the path from a method call through the bridge to the
 * host, and the reading of what comes back. Most tests call Init, script a result or failure in
 * the fake host, call the manager and look at the returned value, the recorded calls and the log.
 * The later tests follow two cached values, the client info and the device id, which depend on
 * each other: a host id in the client info takes precedence over the stored one.
 * SystemTestAccess::Reset stands for a restart where a test needs an empty cache.
 */
#include <gtest/gtest.h>

#include <regex>

#include "engine/core/Errors.h"
#include "tests/sdk/HostOperations.h"
#include "tests/sdk/SdkFixture.h"

using engine::JavaResultKind;
using engine::JavaValue;
using testing_support::SdkTest;

namespace {

using SdkMgrCore = SdkTest;

TEST_F(SdkMgrCore, EveryHostCallFailsBeforeInit) {
    EXPECT_THROW(sdk().GetScreenWidth(), engine::NullReferenceError);
    EXPECT_THROW(sdk().CloseSplash(), engine::NullReferenceError);
    EXPECT_THROW(sdk().GetClientInfo(), engine::NullReferenceError);
    // The failure comes before the bridge is used, so the host records nothing.
    EXPECT_TRUE(host->calls.empty());
}

TEST_F(SdkMgrCore, InitCreatesOneHelperCachesTheListenerAndClosesTheSplashEachTime) {
    sdk().Init();
    EXPECT_TRUE(log->contains("mHostJavaObject"));
    EXPECT_TRUE(log->contains("com.android.TorvaInteractHelper@fake"));
    // Cached: the second Init no longer needs to find the object by name.
    listener_object->set_name("renamed");
    sdk().Init();
    EXPECT_EQ(host->objects_created, 1);
    ASSERT_EQ(host->calls.size(), 2u);
    // Both Inits send the splash request, but only the first creates the helper object.
    for (const auto& call : host->calls) {
        EXPECT_EQ(call.class_name, "com.android.TorvaInteractHelper");
        EXPECT_EQ(call.method, "FinishCustomSplash");
        EXPECT_TRUE(call.args.empty());
        EXPECT_EQ(call.kind, JavaResultKind::None);
    }
}

TEST_F(SdkMgrCore, InitWithoutListenerFailsBeforeTheSplashRequest) {
    scene().destroy(listener_object);
    EXPECT_THROW(sdk().Init(), engine::NullReferenceError);
    // This fixes the order inside Init: the helper is created, then the listener lookup throws, so
    // the splash request is never sent.
    EXPECT_EQ(host->objects_created, 1);
    EXPECT_TRUE(host->calls_of("FinishCustomSplash").empty());
}

TEST_F(SdkMgrCore, InitWithoutHostFailsWithTheBridgeError) {
    engine::JavaBridge::use(nullptr);
    // A missing host gives JavaError, unlike a missing Init or listener, which gives
    // NullReferenceError.
    EXPECT_THROW(sdk().Init(), engine::JavaError);
}

TEST_F(SdkMgrCore, DestroyedListenerIsLookedUpAgain) {
    sdk().Init();
    scene().destroy(listener_object);
    // The cached listener must not be handed out once its object is destroyed. The lookup by name
    // runs again, fails while there is no such object, and succeeds as soon as a replacement
    // exists.
    EXPECT_THROW(sdk().SDKListen(), engine::NullReferenceError);
    auto* replacement = scene().create_object("KWTorvaManager")->add_component<SdkMono>();
    EXPECT_EQ(&sdk().SDKListen(), replacement);
}

TEST_F(SdkMgrCore, EachOperationMakesItsOneHostCall) {
    sdk().Init();
    for (const auto& op : testing_support::host_operations()) {
        SCOPED_TRACE(op.name);
        // Cleared for each row, so that calls[0] belongs to that row. The ASSERT below ends the
        // whole test on a wrong count, because reading calls[0] of an empty list would be
        // undefined.
        host->calls.clear();
        op.run(sdk());
        ASSERT_EQ(host->calls.size(), 1u);
        const auto& call = host->calls[0];
        EXPECT_EQ(call.class_name, "com.android.TorvaInteractHelper");
        EXPECT_EQ(call.method, op.method);
        EXPECT_EQ(call.args, op.args);
        EXPECT_EQ(call.kind, op.kind);
    }
    // GetDecryptData isn't in the shared table, so its call is checked here.
    host->calls.clear();
    sdk().GetDecryptData("cipher");
    ASSERT_EQ(host->calls.size(), 1u);
    EXPECT_EQ(host->calls[0].method, "getAesDncrypData");
    EXPECT_EQ(host->calls[0].args, std::vector<JavaValue>{std::string("cipher")});
}

TEST_F(SdkMgrCore, TorvaCallMessageWithoutArgumentsSendsNone) {
    sdk().Init();
    host->results["getVersionName"] = std::string("2.0");
    EXPECT_EQ(sdk().TorvaCallMessage<std::string>("getVersionName"), "2.0");
    // An explicit nullopt means the same as leaving the arguments out.
    EXPECT_EQ(sdk().TorvaCallMessage<std::string>("getVersionName", std::nullopt), "2.0");
    for (const auto& call : host->calls) EXPECT_TRUE(call.args.empty());
    host->results["anything"] = std::int32_t{7};
    // The template argument selects the result type, and the arguments keep their order and types:
    // a text, then a bool.
    EXPECT_EQ(sdk().TorvaCallMessage<std::int32_t>("anything", SdkMgr::Args{std::string("a"), true}), 7);
    EXPECT_EQ(host->calls.back().args, (std::vector<JavaValue>{std::string("a"), true}));
}

TEST_F(SdkMgrCore, HostErrorsAndMismatchedResultsPropagate) {
    sdk().Init();
    host->failing["getScreenWidth"] = true;
    EXPECT_THROW(sdk().GetScreenWidth(), engine::JavaError);
    // A text in answer to a Bool request is an error; it isn't converted.
    host->results["hasSafeArea"] = std::string("yes");
    EXPECT_THROW(sdk().HasSafeArea(), engine::JavaError);
}

TEST_F(SdkMgrCore, NetworkIsAvailableOnlyWhenTheHostAnswersOne) {
    sdk().Init();
    // 2 and -1 would both be true in a plain conversion to bool, so they show that the answer is
    // compared with 1.
    for (std::int32_t answer : {1, 0, 2, -1}) {
        host->results["isNetworkAvailable"] = answer;
        EXPECT_EQ(sdk().IsNetworkAvailable(), answer == 1) << answer;
    }
}

TEST_F(SdkMgrCore, TextResultsNullReadsAsEmptyOrAbsent) {
    sdk().Init();
    // monostate plays a Java null. GetCurrentCountry turns it into an empty string, while
    // RequestTDId keeps it apart as nullopt, so its caller can tell no value from an empty one.
    host->results["getCurrentCountry"] = std::monostate{};
    EXPECT_EQ(sdk().GetCurrentCountry(), "");
    host->results["requestTDId"] = std::monostate{};
    EXPECT_EQ(sdk().RequestTDId(), std::nullopt);
    // The text "null" reads as an empty string, not as nullopt. The match is case-sensitive, so
    // "NULL" comes back as it is.
    host->results["requestTDId"] = std::string("null");
    EXPECT_EQ(sdk().RequestTDId(), std::string(""));
    host->results["requestTDId"] = std::string("NULL");
    EXPECT_EQ(sdk().RequestTDId(), std::string("NULL"));
    host->results["getHSToken"] = std::string("null");
    EXPECT_EQ(sdk().Get_HSToken(), std::string(""));
    host->results["getHSToken"] = std::string("tok-123");
    EXPECT_EQ(sdk().Get_HSToken(), std::string("tok-123"));
    // The token goes to the caller but must not show up in the log.
    EXPECT_EQ(log->count("tok-123"), 0u);
}

TEST_F(SdkMgrCore, GetConfigAndOnJumpWriteTheirLines) {
    sdk().Init();
    host->results["getConfig"] = std::string(R"({"forbid_pai":true})");
    EXPECT_EQ(sdk().GetConfig(), R"({"forbid_pai":true})");
    EXPECT_TRUE(log->contains(R"(GetConfig {"forbid_pai":true})"));
    host->results["getConfig"] = std::string();
    EXPECT_EQ(sdk().GetConfig(), "");
    EXPECT_TRUE(log->contains("GetConfig "));

    // Looking at the log from inside the host call shows that the line is written before the jump
    // is requested.
    host->hooks["onJump"] = [&] { EXPECT_TRUE(log->contains("OnJump: https://127.0.0.1/x")); };
    sdk().OnJump("https://127.0.0.1/x");
}

TEST_F(SdkMgrCore, ConfmeDataMapsByMemberName) {
    // The key other has no member and is ignored; ck_flag and recog_tf have no key here and stay
    // false.
    auto data = engine::json::from_text<SdkMgr::ConfmeData>(
        R"({"forbid_red_envelope":true,"forbid_pai":true,"ysdk_flag":true,"other":1})");
    EXPECT_TRUE(data.forbid_red_envelope);
    EXPECT_TRUE(data.forbid_pai);
    EXPECT_TRUE(data.ysdk_flag);
    EXPECT_FALSE(data.ck_flag);
    EXPECT_FALSE(data.recog_tf);
}

TEST_F(SdkMgrCore, ClientInfoIsFetchedOnceAndKeepsItsDefaults) {
    sdk().Init();
    host->results["getClientInfo"] = std::string(R"({"device_id":"dev-1","network_type":3,"unknown":"x"})");
    const ClientInfo& info = sdk().GetClientInfo();
    EXPECT_EQ(info.device_id, "dev-1");
    EXPECT_EQ(info.network_type, 3);
    // The answer has no channel_name, so the default "web" remains, whereas version_name has no
    // default and stays nullopt.
    EXPECT_EQ(info.channel_name, "web");
    EXPECT_EQ(info.version_name, std::nullopt);
    // If the host were asked again, the id would become dev-2; the cached record keeps dev-1.
    host->results["getClientInfo"] = std::string(R"({"device_id":"dev-2"})");
    EXPECT_EQ(sdk().GetClientInfo().device_id, "dev-1");
    EXPECT_EQ(host->calls_of("getClientInfo").size(), 1u);
}

TEST_F(SdkMgrCore, EmptyOrBrokenClientInfoFailsAndIsAskedAgain) {
    sdk().Init();
    host->results["getClientInfo"] = std::string();
    EXPECT_THROW(sdk().GetClientInfo(), engine::json::JsonParseError);
    host->results["getClientInfo"] = std::string("{broken");
    EXPECT_THROW(sdk().GetClientInfo(), engine::json::JsonParseError);
    host->results["getClientInfo"] = std::string(R"({"channel_name":"vivo"})");
    EXPECT_EQ(sdk().GetClientInfo().channel_name, "vivo");
    // Two failures and one success make three calls. A failed parse must leave nothing cached, or
    // the good third answer would never be fetched.
    EXPECT_EQ(host->calls_of("getClientInfo").size(), 3u);
}

TEST_F(SdkMgrCore, DeviceIdIsMadeOnceStoredAndReadBackOnTheNextStart) {
    std::string made = sdk().GetDeviceId();
    // The id is a fixed prefix and a timestamp down to the second, with each field padded to full
    // width.
    EXPECT_TRUE(std::regex_match(made, std::regex(R"(_deviceId_\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"))) << made;
    EXPECT_EQ(prefs->get("_deviceId"), made);
    // Init hasn't run here: making the id needs the preferences store but not the host.
    EXPECT_TRUE(host->calls.empty());

    SystemTestAccess::Reset<SdkMgr>();  // the next start, same store
    // A different value is planted, so an id left over from before the reset would be noticed.
    prefs->set("_deviceId", "_deviceId_earlier");
    EXPECT_EQ(sdk().GetDeviceId(), "_deviceId_earlier");
}

// Counts the reads of a store it passes everything on to.
class CountingStore : public engine::PreferencesStore {
public:
    explicit CountingStore(std::shared_ptr<engine::PreferencesStore> inner) : m_inner(std::move(inner)) {}
    bool has(std::string_view key) override {
        // has counts as a read too, so a has followed by a get makes two and fails the test below.
        ++reads;
        return m_inner->has(key);
    }
    std::optional<std::string> get(std::string_view key) override {
        ++reads;
        return m_inner->get(key);
    }
    void set(std::string_view key, std::string_view value) override {
        ++writes;
        m_inner->set(key, value);
    }
    void remove(std::string_view key) override { m_inner->remove(key); }
    int reads = 0;
    int writes = 0;

private:
    std::shared_ptr<engine::PreferencesStore> m_inner;
};

TEST_F(SdkMgrCore, DeviceIdReadsTheStoreOnceWhateverItFinds) {
    for (bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "stored before" : "made now");
        // Each pass needs a manager without a cached id; otherwise the second would answer from
        // the first and never touch its store.
        SystemTestAccess::Reset<SdkMgr>();
        auto counting = std::make_shared<CountingStore>(engine::make_memory_preferences());
        if (stored) counting->set("_deviceId", "stored-id");
        // The set above went through the counter, and only writes made by the manager should
        // count.
        counting->writes = 0;
        engine::Prefs::use(counting);
        const std::string first = sdk().GetDeviceId();
        for (int i = 0; i < 5; ++i) EXPECT_EQ(sdk().GetDeviceId(), first);
        // Six calls lead to one read, and a newly made id is written once.
        EXPECT_EQ(counting->reads, 1);
        EXPECT_EQ(counting->writes, stored ? 0 : 1);
    }
}

TEST_F(SdkMgrCore, DeviceIdFollowsTheHostOnceClientInfoNamesOne) {
    prefs->set("_deviceId", "stored-id");
    sdk().Init();
    EXPECT_EQ(sdk().GetDeviceId(), "stored-id");
    host->results["getClientInfo"] = std::string(R"({"device_id":"host-id"})");
    // Scripting the answer changes nothing by itself; fetching the client info does. The host id
    // then wins even though GetDeviceId has already returned the stored one.
    sdk().GetClientInfo();
    EXPECT_EQ(sdk().GetDeviceId(), "host-id");
    EXPECT_EQ(prefs->get("_deviceId"), "stored-id");  // never overwritten with the host's id
}

TEST_F(SdkMgrCore, EmptyHostDeviceIdFallsBackToTheStoredOne) {
    prefs->set("_deviceId", "stored-id");
    sdk().Init();
    // An empty id counts as none, so it must not hide the stored one.
    host->results["getClientInfo"] = std::string(R"({"device_id":""})");
    sdk().GetClientInfo();
    EXPECT_EQ(sdk().GetDeviceId(), "stored-id");
}

TEST(ClientInfoText, NewRecordShowsOnlyTheDefaults) {
    // Nothing separates a value from the next label: the 0 of network_type runs into version_name,
    // and "webpackage_name" is the default channel "web" followed by the label package_name.
    EXPECT_EQ(ClientInfo().ToString(),
              "session_id: device_id: android_id: device_serial: device_type: network_type: 0"
              "version_name: channel_name: webpackage_name: box_pkg_name: idfa: imei: oaid: mdi: ii: rii: "
              "os_name: os_version: platform: phone_model: phone_brand: wifi_mac_addr: mac_addr: Latitude: "
              "Longitude: ");
}

TEST(ClientInfoText, ValuesFollowTheirLabelsWithoutSeparator) {
    ClientInfo info;
    info.session_id = "s1";
    info.device_id = "d1";
    info.Longitude = "31.2";
    std::string text = info.ToString();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(text.rfind("session_id: s1device_id: d1android_id: ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("Longitude: 31.2")) << text;
}

}  // namespace
