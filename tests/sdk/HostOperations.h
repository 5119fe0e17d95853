/*
 * Builds a table that pairs a call on SdkMgr with the host call that must come out of it: method
 * name, arguments and result kind. A consumer walks the rows, runs each closure against a manager
 * and compares what the host recorded with the rest of the row. The vector is built anew on each
 * call, so a consumer can change its copy without affecting others. The closures drop the return
 * values, so the table covers the shape of a request and not how its answer is read.
 */
#pragma once
// Every bridge operation that makes exactly one host call, with the call it must make. Shared
// by the unit tests and the contract suite that runs it against each host.
#include <functional>
#include <string>
#include <vector>

#include "engine/java/JavaBridge.h"
#include "sdk/SdkMgr.h"

namespace testing_support {

// One row: how to trigger the operation, and what the host must then see. The rows below fill it
// by position, so the member order matters; swapping name and method would still compile, since
// both are strings.
struct HostOperation {
    std::string name;
    // Takes the manager as a parameter instead of capturing one, so the table can be built before
    // a manager is ready to use.
    std::function<void(SdkMgr&)> run;
    // Can't be derived from the C++ name: CloseSplash maps to FinishCustomSplash, and three dialog
    // operations share openWebViewDialog. Spelling and case both count.
    std::string method;
    // A number and its text are different values here: GetNgister is given the number 1766479885
    // and must send it as text, while the third argument of openWebViewDialog stays an
    // std::int32_t.
    std::vector<engine::JavaValue> args;
    // IsNetworkAvailable asks for Int although it answers yes or no, because the manager itself
    // compares the number with 1.
    engine::JavaResultKind kind;
};

inline std::vector<HostOperation> host_operations() {
    using engine::JavaResultKind;
    using S = std::string;
    // avatarImg is left unset and must still appear, as an empty string, in the JSON that
    // OpenHelpCenter sends last.
    KeFuInfo profile;
    profile.nikeName = "Ann";
    profile.gender = "f";
    // gender and create_time stay unset for the same reason. The closures capture both records by
    // copy, because they outlive the locals of this function.
    ADUserInfo user;
    user.user_id = "u1";
    user.yid = "y1";
    // JSON arguments are compared as plain strings, so key order and number format matter. The
    // ReportCoreData row also fixes that the event name isn't forwarded: given "e" and {"a":1}, it
    // sends only the second.
    return {
        {"GetScreenWidth", [](SdkMgr& s) { s.GetScreenWidth(); }, "getScreenWidth", {}, JavaResultKind::Int},
        {"GetScreenHeight", [](SdkMgr& s) { s.GetScreenHeight(); }, "getScreenHeight", {}, JavaResultKind::Int},
        {"IsNetworkAvailable",
         [](SdkMgr& s) { s.IsNetworkAvailable(); },
         "isNetworkAvailable",
         {},
         JavaResultKind::Int},
        {"HasSafeArea", [](SdkMgr& s) { s.HasSafeArea(); }, "hasSafeArea", {}, JavaResultKind::Bool},
        {"GetCurrentCountry", [](SdkMgr& s) { s.GetCurrentCountry(); }, "getCurrentCountry", {}, JavaResultKind::Text},
        {"SetServerIpCountry",
         [](SdkMgr& s) { s.SetServerIpCountry("EG"); },
         "setServerIpCountry",
         {S("EG")},
         JavaResultKind::None},
        {"GetRealCountry", [](SdkMgr& s) { s.GetRealCountry(); }, "getRealCountry", {}, JavaResultKind::Text},
        {"TorvaLog",
         [](SdkMgr& s) { s.TorvaLog("1", "hello", "0"); },
         "torvaLog",
         {S("1"), S("hello"), S("0")},
         JavaResultKind::None},
        {"OnJump",
         [](SdkMgr& s) { s.OnJump("https://127.0.0.1/a"); },
         "onJump",
         {S("https://127.0.0.1/a")},
         JavaResultKind::None},
        {"GetNgister",
         [](SdkMgr& s) { s.GetNgister("/tv3update", 1766479885, "n-1"); },
         "getNgister",
         {S("/tv3update"), S("1766479885"), S("n-1")},
         JavaResultKind::Text},
        {"GetEncryptData",
         [](SdkMgr& s) { s.GetEncryptData("plain"); },
         "getAesEncrypData",
         {S("plain")},
         JavaResultKind::Text},
        {"GetConfig", [](SdkMgr& s) { s.GetConfig(); }, "getConfig", {}, JavaResultKind::Text},
        {"CloseSplash", [](SdkMgr& s) { s.CloseSplash(); }, "FinishCustomSplash", {}, JavaResultKind::None},
        {"GetChannelName", [](SdkMgr& s) { s.GetChannelName(); }, "getChannelName", {}, JavaResultKind::Text},
        {"GetVersionName", [](SdkMgr& s) { s.GetVersionName(); }, "getVersionName", {}, JavaResultKind::Text},
        {"GetVersionCode", [](SdkMgr& s) { s.GetVersionCode(); }, "getVersionCode", {}, JavaResultKind::Int},
        {"ReportCoreData",
         [](SdkMgr& s) { s.ReportCoreData("e", "{\"a\":1}"); },
         "reportCoreData",
         {S("{\"a\":1}")},
         JavaResultKind::None},
        {"ReportKeyBehavior", [](SdkMgr& s) { s.ReportKeyBehavior(); }, "reportKeyBehavior", {}, JavaResultKind::None},
        {"ShowRewardVideoAd",
         [](SdkMgr& s) { s.ShowRewardVideoAd(true); },
         "showRewardVideoAd",
         {S(R"({"is_force":true})")},
         JavaResultKind::None},
        {"YsdkLogin", [](SdkMgr& s) { s.YsdkLogin(); }, "ysdkLogin", {}, JavaResultKind::None},
        {"RequestTDId", [](SdkMgr& s) { s.RequestTDId(); }, "requestTDId", {}, JavaResultKind::Text},
        {"Get_HSToken", [](SdkMgr& s) { s.Get_HSToken(); }, "getHSToken", {}, JavaResultKind::Text},
        {"SetUserInfo",
         [user](SdkMgr& s) { s.SetUserInfo(user); },
         "setUserInfo",
         {S(R"({"user_id":"u1","yid":"y1","gender":"","create_time":""})")},
         JavaResultKind::None},
        {"OpenPrivacyDialog",
         [](SdkMgr& s) { s.OpenPrivacyDialog("P", "https://127.0.0.1/p"); },
         "openWebViewDialog",
         {S("P"), S("https://127.0.0.1/p"), std::int32_t{0}, S("")},
         JavaResultKind::None},
        {"OpenUserDialog",
         [](SdkMgr& s) { s.OpenUserDialog("U", "https://127.0.0.1/u"); },
         "openWebViewDialog",
         {S("U"), S("https://127.0.0.1/u"), std::int32_t{1}, S("")},
         JavaResultKind::None},
        {"OpenHelpCenter",
         [profile](SdkMgr& s) { s.OpenHelpCenter("H", "https://127.0.0.1/h", profile); },
         "openWebViewDialog",
         {S("H"), S("https://127.0.0.1/h"), std::int32_t{2}, S(R"({"nikeName":"Ann","avatarImg":"","gender":"f"})")},
         JavaResultKind::None},
        {"ShowToast", [](SdkMgr& s) { s.ShowToast("hi"); }, "showToast", {S("hi")}, JavaResultKind::None},
        {"ShowCustomToast",
         [](SdkMgr& s) { s.ShowCustomToast("x"); },
         "showCustomToast",
         {S(R"({"width":500,"height":300,"alpha":0.8,"tips":"x","font":0,"rate":30})")},
         JavaResultKind::None},
        {"SetVibrator", [](SdkMgr& s) { s.SetVibrator(40); }, "setVibrator", {std::int32_t{40}}, JavaResultKind::None},
        {"CancelVibrator", [](SdkMgr& s) { s.CancelVibrator(); }, "cancelVibrator", {}, JavaResultKind::None},
        {"getActivityNumByDate",
         [](SdkMgr& s) { s.getActivityNumByDate("2026-12-23"); },
         "getActivityNumByDate",
         {S("2026-12-23")},
         JavaResultKind::Int},
        {"showShortcutInfo",
         [](SdkMgr& s) { s.showShortcutInfo("sc"); },
         "showShortcutInfo",
         {S("sc")},
         JavaResultKind::None},
        {"FinishActivity", [](SdkMgr& s) { s.FinishActivity(); }, "finishActivity", {}, JavaResultKind::None},
    };
}

}  // namespace testing_support
