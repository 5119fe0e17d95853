/*
 * Checks the listener side: a message posted to the object "KWTorvaManager" must reach the
 * matching slot of SdkMono, with its log line written first. Callbacks get into the slots either
 * directly or through the registration methods of SdkMgr, which can tie them to an owner.
 * deliver() posts the message and runs one frame, so the effects can be checked right after it.
 * The later tests cover lifetimes: listeners that outlive a scene, owners that don't, and
 * callbacks that throw or replace themselves.
 */
#include <gtest/gtest.h>

#include "engine/core/Errors.h"
#include "engine/log/Log.h"
#include "tests/sdk/SdkFixture.h"

using engine::Severity;
using testing_support::SdkTest;

namespace {

using Listener = SdkTest;

// One message and its expected effect. Exactly one of the two slot pointers is set in each row;
// the test takes the plain one whenever text_slot is null, so a row with neither would dereference
// a null member pointer.
struct MessageCase {
    const char* message;
    SdkMono::TextCallback SdkMono::*text_slot;  // or
    SdkMono::Callback SdkMono::*plain_slot;
    const char* log_line;  // written first, before the slot runs; nullptr: none
    Severity severity;
};

// The lines are compared exactly, including their uneven spacing: onVideoFinish has a blank after
// the colon, onVideoClose has none. onGetAdInfo is the one row logged as Error. Messages without a
// line include getSMId and onGetWechatCode, whose text is an identifier or a code.
const MessageCase kMessages[] = {
    {"onAgreeAlready", nullptr, &SdkMono::OnAgreeAlready, nullptr, Severity::Info},
    {"onAgreeAndEnter", nullptr, &SdkMono::OnAgreeAndEnter, nullptr, Severity::Info},
    {"onRefuseAndExist", nullptr, &SdkMono::OnRefuseAndExist, nullptr, Severity::Info},
    {"onGetConfig", &SdkMono::OnGetConfigCall, nullptr, "onGetConfig t-1", Severity::Info},
    {"onVideoOpensuccess", &SdkMono::OnVideoOpensuccess, nullptr, "onVideoOpensuccess: t-1", Severity::Info},
    {"onVideoFinish", &SdkMono::OnVideoFinish, nullptr, "onVideoFinish: t-1", Severity::Info},
    {"onVideoClose", &SdkMono::OnVideoClose, nullptr, "onVideoClose:t-1", Severity::Info},
    {"onVideoError", &SdkMono::OnVideoError, nullptr, "onVideoError:t-1", Severity::Info},
    {"onGetAdInfo", &SdkMono::OnGetAdInfo, nullptr, "onGetAdInfo\nt-1", Severity::Error},
    {"getSMId", &SdkMono::OnGetSMId, nullptr, nullptr, Severity::Info},
    {"onGetWechatCode", &SdkMono::OnGetWechatCode, nullptr, nullptr, Severity::Info},
    {"onYSDKLoginSuccess", nullptr, &SdkMono::OnYSDKLogin, nullptr, Severity::Info},
    {"onClickPrivacy", nullptr, &SdkMono::OnClickPrivacy, nullptr, Severity::Info},
    {"onClickUserRule", nullptr, &SdkMono::OnClickUserRule, nullptr, Severity::Info},
};

TEST_F(Listener, EachMessageWritesItsLineThenRunsItsSlotEveryTime) {
    for (const auto& c : kMessages) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> seen;
        // Dropped while the slot is empty: only the log line.
        log->clear();
        deliver(c.message, "t-1");
        // With the slot still empty, the message must be dropped quietly: no error and no extra
        // line.
        EXPECT_EQ(log->texts(), c.log_line ? std::vector<std::string>{c.log_line} : std::vector<std::string>{});
        if (c.text_slot)
            (listener->*c.text_slot) = [&](const std::string& text) {
                // Checked inside the callback, so a line written only after the slot ran would
                // fail.
                EXPECT_TRUE(!c.log_line || log->contains(c.severity, c.log_line));
                seen.push_back(text);
            };
        else (listener->*c.plain_slot) = [&] { seen.push_back("ran"); };
        // Delivered twice, because running a slot must not empty it.
        deliver(c.message, "t-1");
        deliver(c.message, "t-1");
        std::string expected = c.text_slot ? "t-1" : "ran";
        EXPECT_EQ(seen, (std::vector<std::string>{expected, expected}));
    }
}

TEST_F(Listener, TokenIsStoredAndNeverLogged) {
    deliver("onGetHSToken", "secret-token-1");
    deliver("onGetHSToken", "secret-token-2");
    // The second token replaces the first. It is read through SystemTestAccess, since this message
    // has no slot that a test could fill.
    EXPECT_EQ(SystemTestAccess::HSToken(*listener), "secret-token-2");
    deliver("onGetWechatCode", "wx-code-9");
    for (const auto& line : log->texts()) {
        EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
        EXPECT_EQ(line.find("wx-code-9"), std::string::npos) << line;
    }
}

TEST_F(Listener, RenamesItsObjectAndSurvivesSceneLoadsWithItsCallbacks) {
    auto* object = scene().create_object("Listener");
    auto* mono = object->add_component<SdkMono>();
    // The object was created as "Listener"; adding the component renames it, because messages are
    // addressed by object name.
    EXPECT_EQ(object->name(), "KWTorvaManager");
    scene().destroy(listener_object);  // leave only the new listener
    int runs = 0;
    mono->OnAgreeAndEnter = [&] { ++runs; };
    // Loading an empty scene clears away what doesn't outlive a load. The callback running
    // afterwards shows that the same listener survived with its slot filled.
    scene().load(nlohmann::json{{"objects", nlohmann::json::array()}});
    frames(1);
    deliver("onAgreeAndEnter");
    EXPECT_EQ(runs, 1);
}

TEST_F(Listener, ListenerIsCreatedByTypeName) {
    RegisterSdkComponents();  // as the start-up's RegisterGameComponents does
    scene().destroy(listener_object);
    frames(1);
    // The component is named only by the text "SdkMono", so this depends on the registration
    // above.
    auto* object = scene().instantiate(
        nlohmann::json{{"name", "KWTorvaManager"}, {"components", {{{"type", "SdkMono"}}}}}, nullptr);
    EXPECT_NE(object->get_component<SdkMono>(), nullptr);
}

TEST_F(Listener, RegistrationsFillTheirSlotsWithTheirLogLines) {
    sdk().Init();
    std::vector<std::string> seen;
    sdk().OnAgreeAlready([&] { seen.push_back("first"); });
    // Registering again replaces the earlier callback, so "first" must not appear in seen.
    sdk().OnAgreeAlready([&] { seen.push_back("already"); });
    sdk().OnRefuseAndExist([&] { seen.push_back("refuse"); });
    sdk().OnAgreeAndEnter([&] { seen.push_back("enter"); });
    sdk().SetOnGetCoinfig([&](const std::string& text) { seen.push_back("config " + text); });
    sdk().OnYSDKLoginSuccess([&] { seen.push_back("ysdk"); });
    sdk().InitOtherSDK();
    EXPECT_EQ(log->count("**********KWTorvaManager (SdkMono)"), 2u);
    EXPECT_TRUE(log->contains("******OnRefuseAndExist"));

    deliver("onAgreeAlready");
    deliver("onRefuseAndExist");
    deliver("onAgreeAndEnter");
    // An empty text still runs the callback, which records "config " with nothing after the blank.
    deliver("onGetConfig", "");
    deliver("onGetConfig", R"({"forbid_pai":true})");
    deliver("onYSDKLoginSuccess");
    EXPECT_EQ(seen, (std::vector<std::string>{"already", "refuse", "enter", "config ", R"(config {"forbid_pai":true})",
                                              "ysdk"}));
}

TEST_F(Listener, RegistrationWithoutListenerFails) {
    sdk().Init();
    scene().destroy(listener_object);
    EXPECT_THROW(sdk().OnAgreeAndEnter([] {}), engine::NullReferenceError);
}

TEST_F(Listener, ErrorOfACallbackLeavesTheDeliveryAndIsLogged) {
    sdk().Init();
    sdk().OnAgreeAndEnter([] { throw std::runtime_error("callback broke"); });
    // The exception doesn't escape from the frame into the test; it ends up as an Error line that
    // contains its message.
    deliver("onAgreeAndEnter");
    bool logged = false;
    for (const auto& line : log->lines())
        logged = logged || (line.severity == Severity::Error && line.text.find("callback broke") != std::string::npos);
    EXPECT_TRUE(logged);
}

// The owner of a callback (the launcher, the loading screen) may be destroyed by a scene change
// while the listener lives on: its callbacks must not run on the freed object.
struct Owner : engine::Component {
    int runs = 0;
    std::string last;
};

TEST_F(Listener, CallbackOfADestroyedOwnerIsSkippedWithAnErrorLine) {
    sdk().Init();
    auto* owner = scene().create_object("Launcher")->add_component<Owner>();
    // The second argument ties the callback to its owner. The closure holds a bare pointer, so the
    // listener has to check the owner before each run.
    sdk().OnAgreeAndEnter([owner] { ++owner->runs; }, owner);
    deliver("onAgreeAndEnter");
    EXPECT_EQ(owner->runs, 1);

    scene().destroy(&owner->game_object());
    frames(1);  // the owner's memory is gone now
    log->clear();
    deliver("onAgreeAndEnter");
    EXPECT_TRUE(log->contains(Severity::Error, "onAgreeAndEnter: the callback's owner was destroyed; skipped"));
}

TEST_F(Listener, ConfigSwitchesRunEvenAfterTheOwnerIsGone) {
    sdk().Init();
    auto* owner = scene().create_object("Launcher")->add_component<Owner>();
    std::vector<std::string> switches;
    // This form takes two callbacks: the first has no owner and runs for each config message, the
    // second runs only while its owner exists. Keep code that must outlive the launcher in the
    // first.
    sdk().SetOnGetCoinfig([&](const std::string& text) { switches.push_back(text); },
                          [owner](const std::string& text) { owner->last = text; }, engine::Ref<Owner>(owner));
    deliver("onGetConfig", "c1");
    EXPECT_EQ(owner->last, "c1");

    scene().destroy(&owner->game_object());
    frames(1);
    deliver("onGetConfig", "c2");
    // For c2 the unowned part has run and the owned part was skipped with an error line.
    EXPECT_EQ(switches, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_TRUE(log->contains("onGetConfig c2"));
    EXPECT_TRUE(log->contains(Severity::Error, "onGetConfig: the callback's owner was destroyed; skipped"));
}

TEST_F(Listener, FailingSwitchesStopTheOwnedPart) {
    sdk().Init();
    auto* owner = scene().create_object("Launcher")->add_component<Owner>();
    sdk().SetOnGetCoinfig([](const std::string&) { throw std::runtime_error("not JSON"); },
                          [owner](const std::string&) { ++owner->runs; }, owner);
    deliver("onGetConfig", "{");
    // The two parts run in order, and an exception in the first ends the delivery, so the owner
    // never sees a config that the switches failed on.
    EXPECT_EQ(owner->runs, 0);
}

TEST_F(Listener, UnownedCallbackStillRunsAfterItsRegistrarIsGone) {
    sdk().Init();
    auto* registrar = scene().create_object("Launcher");
    int runs = 0;
    // No owner is passed, so nothing ties the callback to the registrar. It touches only runs,
    // which lives until the test ends.
    sdk().OnAgreeAlready([&runs] { ++runs; });
    scene().destroy(registrar);
    frames(1);
    deliver("onAgreeAlready");
    EXPECT_EQ(runs, 1);
}

TEST_F(Listener, CallbackMayReplaceItsOwnSlot) {
    std::vector<std::string> seen;
    listener->OnVideoFinish = [&](const std::string& text) {
        seen.push_back("first " + text);
        // Assigning to the slot replaces the function that is running at that moment, so the
        // listener has to keep it alive until it returns. The new callback takes effect with the
        // next message: "a" goes to the first, "b" to the second.
        listener->OnVideoFinish = [&](const std::string& t) { seen.push_back("second " + t); };
    };
    deliver("onVideoFinish", "a");
    deliver("onVideoFinish", "b");
    EXPECT_EQ(seen, (std::vector<std::string>{"first a", "second b"}));
}

}  // namespace
