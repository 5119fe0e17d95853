/*
 * Sends the game's requests to the host through TorvaCallMessage, one named message for each kind
 * of request, with structured arguments turned into JSON text first. Where the answer comes later,
 * the method first fills a slot on the listener from SDKListen and then sends; the host's own
 * message runs that slot afterwards. Requests such as requestTDId get their answer as the return
 * value of the call and use no slot. The slots are shared, so a second request replaces the
 * callbacks of an earlier one that is still waiting.
 */
#include "engine/log/Log.h"
#include "sdk/ADData.h"
#include "sdk/SdkMgr.h"

namespace {

// The web dialog's page kinds.
constexpr std::int32_t kPrivacyPage = 0;
constexpr std::int32_t kUserPage = 1;
constexpr std::int32_t kHelpCenterPage = 2;

// The host answers "null" when it has no value; the bridge reads that as empty.
std::optional<std::string> null_as_empty(std::optional<std::string> text) {
    // Only the exact text "null" is replaced. An absent value stays nullopt, so callers can still
    // get either nullopt or an empty string and must handle both.
    if (text && *text == "null") return std::string();
    return text;
}

}  // namespace

// Sets only the force flag; the other ADData fields go out with their defaults. It registers
// nothing, so a direct call is answered through whatever callbacks the video slots already hold.
void SdkMgr::ShowRewardVideoAd(bool isForce) {
    ADData data;
    data.is_force = isForce;
    TorvaCallMessage("showRewardVideoAd", Args{engine::json::to_text(data)});
}

// Replaces all five video slots together, so no callback of an earlier ad stays behind. The flag
// is needed because a null CallbackOwner counts as already gone: storing one would make every
// delivery skip its callback. With owned false the owner is ignored and the callbacks stay
// unbound.
void SdkMgr::StoreAdCallbacks(bool owned, const CallbackOwner& owner, TextAction OnVideoFinish, TextAction OnVideoError,
                              TextAction OnVideoClose, TextAction OnVideoOpensuccess, TextAction OnGetAdInfo) {
    SdkMono& listener = SDKListen();
    auto store = [&](SdkMono::TextCallback& slot, TextAction callback) {
        // The owner is copied, not moved, because this lambda runs five times and each slot needs
        // its own copy.
        if (owned) slot.set(std::move(callback), owner);
        else slot.set(std::move(callback));
    };
    store(listener.OnVideoFinish, std::move(OnVideoFinish));
    store(listener.OnVideoError, std::move(OnVideoError));
    store(listener.OnVideoClose, std::move(OnVideoClose));
    store(listener.OnVideoOpensuccess, std::move(OnVideoOpensuccess));
    store(listener.OnGetAdInfo, std::move(OnGetAdInfo));
}

void SdkMgr::showUnionRewardAd(bool isForce, TextAction OnVideoFinish, TextAction OnVideoError, TextAction OnVideoClose,
                               TextAction OnVideoOpensuccess, TextAction OnGetAdInfo) {
    // The null owner only fills the parameter; it is not stored.
    StoreAdCallbacks(false, CallbackOwner(nullptr), std::move(OnVideoFinish), std::move(OnVideoError),
                     std::move(OnVideoClose), std::move(OnVideoOpensuccess), std::move(OnGetAdInfo));
    // Sent last, so that even an answer arriving during the call finds the new callbacks in place.
    ShowRewardVideoAd(isForce);
}

void SdkMgr::showUnionRewardAd(bool isForce, TextAction OnVideoFinish, TextAction OnVideoError, TextAction OnVideoClose,
                               TextAction OnVideoOpensuccess, TextAction OnGetAdInfo, CallbackOwner owner) {
    // The slots hold the owner's token weakly, so a waiting ad does not keep the owner alive.
    StoreAdCallbacks(true, owner, std::move(OnVideoFinish), std::move(OnVideoError), std::move(OnVideoClose),
                     std::move(OnVideoOpensuccess), std::move(OnGetAdInfo));
    ShowRewardVideoAd(isForce);
}

void SdkMgr::showAd(bool isForce, TextAction OnVideoFinish, TextAction OnVideoError, TextAction OnVideoClose,
                    TextAction OnVideoOpensuccess, TextAction OnGetAdInfo) {
    showUnionRewardAd(isForce, std::move(OnVideoFinish), std::move(OnVideoError), std::move(OnVideoClose),
                      std::move(OnVideoOpensuccess), std::move(OnGetAdInfo));
}

void SdkMgr::showAd(bool isForce, TextAction OnVideoFinish, TextAction OnVideoError, TextAction OnVideoClose,
                    TextAction OnVideoOpensuccess, TextAction OnGetAdInfo, CallbackOwner owner) {
    showUnionRewardAd(isForce, std::move(OnVideoFinish), std::move(OnVideoError), std::move(OnVideoClose),
                      std::move(OnVideoOpensuccess), std::move(OnGetAdInfo), std::move(owner));
}

// The assignment also drops the owner of an earlier login callback, so the new one runs whatever
// became of that owner.
void SdkMgr::WxLogin(TextAction code_cb) {
    SDKListen().OnGetWechatCode = std::move(code_cb);
    TorvaCallMessage("wxLogin");
}

void SdkMgr::WxLogin(TextAction code_cb, CallbackOwner owner) {
    SDKListen().OnGetWechatCode.set(std::move(code_cb), std::move(owner));
    TorvaCallMessage("wxLogin");
}

void SdkMgr::YsdkLogin() { TorvaCallMessage("ysdkLogin"); }

// The host answers with the message "getSMId", which runs this slot.
void SdkMgr::RequestSMId(TextAction cb) {
    SDKListen().OnGetSMId = std::move(cb);
    TorvaCallMessage("requestSMId");
}

void SdkMgr::RequestSMId(TextAction cb, CallbackOwner owner) {
    SDKListen().OnGetSMId.set(std::move(cb), std::move(owner));
    TorvaCallMessage("requestSMId");
}

std::optional<std::string> SdkMgr::RequestTDId() {
    return null_as_empty(TorvaCallMessage<std::optional<std::string>>("requestTDId"));
}

// A credential: returned to the caller, never logged.
std::optional<std::string> SdkMgr::Get_HSToken() {
    // Asks the host on each call and does not read the copy the listener keeps from
    // "onGetHSToken".
    return null_as_empty(TorvaCallMessage<std::optional<std::string>>("getHSToken"));
}

void SdkMgr::SetUserInfo(const ADUserInfo& userInfo) {
    TorvaCallMessage("setUserInfo", Args{engine::json::to_text(userInfo)});
}

void SdkMgr::OpenPrivacyDialog(const std::string& title, const std::string& url) {
    // All three page kinds send the same four arguments. The last one carries data only for the
    // help center, so the two plain pages fill it with an empty string.
    TorvaCallMessage("openWebViewDialog", Args{title, url, kPrivacyPage, std::string()});
}

void SdkMgr::OpenUserDialog(const std::string& title, const std::string& url) {
    TorvaCallMessage("openWebViewDialog", Args{title, url, kUserPage, std::string()});
}

void SdkMgr::OpenHelpCenter(const std::string& title, const std::string& url, const KeFuInfo& info) {
    TorvaCallMessage("openWebViewDialog", Args{title, url, kHelpCenterPage, engine::json::to_text(info)});
}

void SdkMgr::ShowToast(const std::string& msg) { TorvaCallMessage("showToast", Args{msg}); }

// The caller chooses only the text; size, opacity and the other settings are fixed here. Going
// through the JSON writer escapes quotes and line breaks in msg, which joining strings by hand
// would not.
void SdkMgr::ShowCustomToast(const std::string& msg) {
    engine::json::Json settings = engine::json::Json::object();
    settings["width"] = 500;
    settings["height"] = 300;
    settings["alpha"] = 0.8;
    settings["tips"] = msg;
    settings["font"] = 0;
    settings["rate"] = 30;
    std::string text = engine::json::write(settings);
    // The log line contains the whole message, so msg must not hold anything that may not be
    // logged.
    engine::Log::info("+++showCustomToast" + text);
    TorvaCallMessage("showCustomToast", Args{text});
}

void SdkMgr::SetVibrator(std::int32_t duration) { TorvaCallMessage("setVibrator", Args{duration}); }

void SdkMgr::CancelVibrator() { TorvaCallMessage("cancelVibrator"); }

std::int32_t SdkMgr::getActivityNumByDate(const std::string& activity_date) {
    return TorvaCallMessage<std::int32_t>("getActivityNumByDate", Args{activity_date});
}

void SdkMgr::showShortcutInfo(const std::string& str) { TorvaCallMessage("showShortcutInfo", Args{str}); }

void SdkMgr::FinishActivity() { TorvaCallMessage("finishActivity"); }
