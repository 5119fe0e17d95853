/*
 * Checks the ad, login and identifier requests of SdkMgr together with the answers that arrive
 * later as messages. A test hands callbacks to the manager, which stores them in slots of the
 * listener and calls the scripted host; deliver() then plays the answer, and seen shows which
 * callback ran with which text. Init has to come first, because host calls throw before it.
 */
#include <gtest/gtest.h>

#include "tests/sdk/SdkFixture.h"

using testing_support::SdkTest;

namespace {

class Ads : public SdkTest {
protected:
    Ads() {
        sdk().Init();
        // Init itself sends a splash request, which would put the exact call counts in the tests
        // off by one.
        host->calls.clear();
    }
    SdkMgr::TextAction note(const std::string& label) {
        // Joins label and text with a space, so note("open") given "1" records "open 1".
        return [this, label](const std::string& text) { seen.push_back(label + " " + text); };
    }
    std::vector<std::string> seen;
};

TEST_F(Ads, CustomToastSendsItsFixedSettingsInOrderAndLogsThem) {
    sdk().ShowCustomToast("x");
    const std::string json = R"({"width":500,"height":300,"alpha":0.8,"tips":"x","font":0,"rate":30})";
    ASSERT_EQ(host->calls.size(), 1u);
    EXPECT_EQ(host->calls[0].args, std::vector<engine::JavaValue>{json});
    EXPECT_TRUE(log->contains("+++showCustomToast" + json));
}

TEST_F(Ads, RewardAdStoresItsCallbacksBeforeTheHostCall) {
    // The hook runs during the host call, so it catches a manager that fills the slot only
    // afterwards, when a quick answer would already have been dropped.
    host->hooks["showRewardVideoAd"] = [&] { EXPECT_TRUE(static_cast<bool>(listener->OnVideoFinish)); };
    sdk().showUnionRewardAd(false, note("finish"), note("error"), note("close"), note("open"), note("info"));
    ASSERT_EQ(host->calls.size(), 1u);
    EXPECT_EQ(host->calls[0].method, "showRewardVideoAd");
    EXPECT_EQ(host->calls[0].args, std::vector<engine::JavaValue>{std::string(R"({"is_force":false})")});
    deliver("onVideoOpensuccess", "1");
    deliver("onVideoFinish", "2");
    deliver("onVideoClose", "3");
    deliver("onVideoError", "4");
    deliver("onGetAdInfo", "5");
    // The order is that of the deliveries, not of the arguments to showUnionRewardAd, which shows
    // that each message reaches its own slot.
    EXPECT_EQ(seen, (std::vector<std::string>{"open 1", "finish 2", "close 3", "error 4", "info 5"}));
}

TEST_F(Ads, SecondShowAdReplacesTheCallbacksOfTheFirst) {
    sdk().showAd(true, note("first"), note("first"), note("first"), note("first"), note("first"));
    sdk().showAd(true, note("second"), nullptr, note("second"), note("second"), note("second"));
    deliver("onVideoFinish", "v");
    // Drops the line of the finish message, so texts() can be compared as a whole.
    log->clear();
    deliver("onVideoError", "e");  // the second call emptied this slot: only the line
    EXPECT_EQ(seen, (std::vector<std::string>{"second v"}));
    EXPECT_EQ(log->texts(), std::vector<std::string>{"onVideoError:e"});
    EXPECT_EQ(host->calls_of("showRewardVideoAd").size(), 2u);

    // The plain request reuses whatever the last showAd stored.
    sdk().ShowRewardVideoAd(false);
    deliver("onVideoClose", "c");
    EXPECT_EQ(seen.back(), "second c");
}

TEST_F(Ads, LoginAndIdentifierRequestsFillTheirSlotsFirst) {
    host->hooks["wxLogin"] = [&] { EXPECT_TRUE(static_cast<bool>(listener->OnGetWechatCode)); };
    host->hooks["requestSMId"] = [&] { EXPECT_TRUE(static_cast<bool>(listener->OnGetSMId)); };
    sdk().WxLogin(note("code"));
    sdk().RequestSMId(note("smid"));
    EXPECT_EQ(host->calls.size(), 2u);
    for (const auto& call : host->calls) EXPECT_TRUE(call.args.empty()) << call.method;
    deliver("onGetWechatCode", "c-1");
    deliver("getSMId", "sm-1");
    EXPECT_EQ(seen, (std::vector<std::string>{"code c-1", "smid sm-1"}));
}

TEST_F(Ads, OwnedAdCallbacksAreSkippedOnceTheOwnerIsGone) {
    auto* owner = scene().create_object("Shop");
    sdk().showAd(false, note("finish"), nullptr, nullptr, nullptr, nullptr, owner);
    sdk().WxLogin(note("code"), owner);
    scene().destroy(owner);
    frames(1);
    deliver("onVideoFinish", "v");
    deliver("onGetWechatCode", "c");
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(log->contains(engine::Severity::Error, "onVideoFinish: the callback's owner was destroyed; skipped"));
    EXPECT_TRUE(log->contains(engine::Severity::Error, "onGetWechatCode: the callback's owner was destroyed; skipped"));
}

TEST_F(Ads, ActivityCountComesBackUnchanged) {
    host->results["getActivityNumByDate"] = std::int32_t{-3};
    // A negative count isn't clamped to zero or taken for an error.
    EXPECT_EQ(sdk().getActivityNumByDate("2026-12-23"), -3);
}

}  // namespace
