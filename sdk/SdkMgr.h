#pragma once
// The bridge to the Android host: one process-wide object through which start-up and the game
// code reach the host's features. Calls go out by method name as static methods of the host
// helper class, synchronously, on the caller's thread; answers that come later arrive as
// callback messages to the listener SdkMono (found by name, cached). The sources follow the
// bridge's parts:
//   SdkMgr.cpp            creation, the generic call, plain host calls, device id, client info
//   SdkMgr_Callbacks.cpp  registrations that fill the listener's slots
//   SdkMgr_Report.cpp     analytics events (table route and record route)
//   SdkMgr_Ads.cpp        ads, login, identifiers, web dialogs, toasts, vibration
// Nothing here catches, retries or substitutes: a failing host call propagates to the caller.
// Every line goes straight to the engine log. Tokens and login codes are never logged.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/java/JavaBridge.h"
#include "engine/json/Json.h"
#include "engine/scene/Ref.h"
#include "sdk/ADUserInfo.h"
#include "sdk/ClientInfo.h"
#include "sdk/KeFuInfo.h"
#include "sdk/ReportData.h"
#include "sdk/SdkMono.h"

class SdkMgr {
public:
    using Args = std::vector<engine::JavaValue>;
    using Action = std::function<void()>;
    using TextAction = std::function<void(const std::string&)>;

    static constexpr const char* kHostClass = "com.android.TorvaInteractHelper";

    // The remote switches from the host's configuration.
    struct ConfmeData {
        bool ck_flag = false;
        bool tly_flag = false;
        bool forbid_red_envelope = false;
        bool forbid_used = false;
        bool ok_spin_flag = false;
        bool dir_flag = false;
        bool recog_ire = false;
        bool recog_tf = false;
        bool forbid_pai = false;
        bool ysdk_flag = false;

        template <class V>
        void fields(V& v) {
            v("ck_flag", ck_flag);
            v("tly_flag", tly_flag);
            v("forbid_red_envelope", forbid_red_envelope);
            v("forbid_used", forbid_used);
            v("ok_spin_flag", ok_spin_flag);
            v("dir_flag", dir_flag);
            v("recog_ire", recog_ire);
            v("recog_tf", recog_tf);
            v("forbid_pai", forbid_pai);
            v("ysdk_flag", ysdk_flag);
        }
    };

    static SdkMgr& Instance();

    // ---- core --------------------------------------------------------------------------

    // Creates the host helper object (once), finds the listener, asks the host to close its
    // splash. Fails when there is no host or no listener; the splash request is then not sent.
    void Init();
    // The listener on the active scene object "KWTorvaManager"; looked up once and cached (a
    // destroyed listener is looked up again). Throws engine::NullReferenceError when missing.
    SdkMono& SDKListen();

    // Calls a host method and returns its result as T: bool, std::int32_t, std::string (a null
    // text reads as empty) or std::optional<std::string> (a null text reads as absent).
    // An absent argument list means no arguments. Throws before Init, and when the host
    // method is missing, its arguments do not match, or its result is of another kind.
    template <class T>
    T TorvaCallMessage(std::string_view methodName, std::optional<Args> args = std::nullopt);

    // The device identifier: the host's, once the client information is known and names one;
    // otherwise the one kept in the preferences store under "_deviceId", made up on the first
    // start as "_deviceId_" and the local date and time ("2026/12/23 08:46:25"). No host call.
    std::string GetDeviceId();

    std::int32_t GetScreenWidth();
    std::int32_t GetScreenHeight();
    bool IsNetworkAvailable();
    bool HasSafeArea();
    std::string GetCurrentCountry();
    void SetServerIpCountry(const std::string& country);
    std::string GetRealCountry();
    void TorvaLog(const std::string& logStatus, const std::string& message, const std::string& isUiShow);
    void OnJump(const std::string& url);
    std::string GetNgister(const std::string& route, std::int64_t time, const std::string& uuid);
    std::string GetEncryptData(const std::string& content);
    std::string GetDecryptData(const std::string& content);
    std::string GetConfig();
    // Asks the host on the first successful call only; later calls return the same record.
    const ClientInfo& GetClientInfo();
    void CloseSplash();
    std::string GetChannelName();
    std::string GetVersionName();
    std::int32_t GetVersionCode();
    void GetMiddleCoinfig() {}

    // ---- callback registrations ----------------------------------------------------------
    // Each fills one slot of the listener. With an owner, a delivery after the owner is
    // destroyed is skipped (with an error line).

    void OnAgreeAlready(Action act);
    void OnAgreeAlready(Action act, CallbackOwner owner);
    void OnRefuseAndExist(Action act);
    void OnRefuseAndExist(Action act, CallbackOwner owner);
    void OnAgreeAndEnter(Action act);
    void OnAgreeAndEnter(Action act, CallbackOwner owner);
    void SetOnGetCoinfig(TextAction onGetConfig);
    void SetOnGetCoinfig(TextAction onGetConfig, CallbackOwner owner);
    // Two parts: `switches` runs on every configuration message (it should only copy values
    // into process-wide state); `onGetConfig` runs after it while `owner` lives.
    void SetOnGetCoinfig(TextAction switches, TextAction onGetConfig, CallbackOwner owner);
    void OnYSDKLoginSuccess(Action act);
    void OnYSDKLoginSuccess(Action act, CallbackOwner owner);
    void InitOtherSDK() {}

    // ---- event reports -----------------------------------------------------------------

    // Table route: `value` (insertion-ordered JSON object, or nullptr for none) gets
    // "device_id" added at its end when it lacks it; the caller's table keeps that entry.
    void Report(const std::string& eventName, engine::json::Json* value, bool isCore);
    void Report(const std::string& eventName, engine::json::Json& value, bool isCore) {
        Report(eventName, &value, isCore);
    }
    // Record route: logs each parameter, adds nothing.
    void ReportData(const std::string& eventName, const std::string& paramName, const std::string& paramValue);
    void ReportData(const ::ReportData& data);
    // Pass a ready payload unchanged; eventName is not sent.
    void ReportData(const std::string& eventName, const std::string& Param);
    void ReportCoreData(const std::string& eventName, const std::string& Param);
    void ReportKeyBehavior();

    // The payload of both routes: {"eventName":..,"params":[{"paramName":..,"paramValue":..}]}.
    static std::string ReportPayload(const std::string& eventName, const std::vector<ReportParamData>& params);

    // ---- ads, login, dialogs -------------------------------------------------------------

    void ShowRewardVideoAd(bool isForce);
    void showUnionRewardAd(bool isForce, TextAction OnVideoFinish, TextAction OnVideoError, TextAction OnVideoClose,
                           TextAction OnVideoOpensuccess, TextAction OnGetAdInfo);
    void showUnionRewardAd(bool isForce, TextAction OnVideoFinish, TextAction OnVideoError, TextAction OnVideoClose,
                           TextAction OnVideoOpensuccess, TextAction OnGetAdInfo, CallbackOwner owner);
    void showAd(bool isForce, TextAction OnVideoFinish, TextAction OnVideoError, TextAction OnVideoClose,
                TextAction OnVideoOpensuccess, TextAction OnGetAdInfo);
    void showAd(bool isForce, TextAction OnVideoFinish, TextAction OnVideoError, TextAction OnVideoClose,
                TextAction OnVideoOpensuccess, TextAction OnGetAdInfo, CallbackOwner owner);
    void WxLogin(TextAction code_cb);
    void WxLogin(TextAction code_cb, CallbackOwner owner);
    void YsdkLogin();
    void RequestSMId(TextAction cb);
    void RequestSMId(TextAction cb, CallbackOwner owner);
    // The host's text, except that the text "null" reads as empty.
    std::optional<std::string> RequestTDId();
    std::optional<std::string> Get_HSToken();
    void SetUserInfo(const ADUserInfo& userInfo);
    void OpenPrivacyDialog(const std::string& title, const std::string& url);
    void OpenUserDialog(const std::string& title, const std::string& url);
    void OpenHelpCenter(const std::string& title, const std::string& url, const KeFuInfo& info);
    void ShowToast(const std::string& msg);
    void ShowCustomToast(const std::string& msg);
    void SetVibrator(std::int32_t duration);
    void CancelVibrator();
    std::int32_t getActivityNumByDate(const std::string& activity_date);
    void showShortcutInfo(const std::string& str);
    void FinishActivity();

private:
    friend struct SystemTestAccess;
    // Forgets the helper object, the listener, the client information and the device id.
    static void ResetForTests();

    SdkMgr() = default;
    SdkMgr(const SdkMgr&) = delete;
    SdkMgr& operator=(const SdkMgr&) = delete;

    // Calls a host method that returns nothing.
    void TorvaCallMessage(std::string_view methodName, std::optional<Args> args = std::nullopt);
    engine::JavaValue CallHost(std::string_view methodName, std::optional<Args> args, engine::JavaResultKind kind);
    [[noreturn]] static void WrongResult(std::string_view methodName, const char* expected);
    void StoreAdCallbacks(bool owned, const CallbackOwner& owner, TextAction OnVideoFinish, TextAction OnVideoError,
                          TextAction OnVideoClose, TextAction OnVideoOpensuccess, TextAction OnGetAdInfo);

    static inline SdkMgr* instance = nullptr;
    std::optional<std::string> mDeviceId;
    std::shared_ptr<engine::JavaObject> mHostJavaObject;
    std::optional<ClientInfo> _clientInfo;
    engine::Ref<SdkMono> _sdkListen;
};

template <class T>
T SdkMgr::TorvaCallMessage(std::string_view methodName, std::optional<Args> args) {
    if constexpr (std::is_same_v<T, bool>) {
        auto result = CallHost(methodName, std::move(args), engine::JavaResultKind::Bool);
        if (auto* value = std::get_if<bool>(&result)) return *value;
        WrongResult(methodName, "a bool");
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        auto result = CallHost(methodName, std::move(args), engine::JavaResultKind::Int);
        if (auto* value = std::get_if<std::int32_t>(&result)) return *value;
        WrongResult(methodName, "an int");
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
        auto result = CallHost(methodName, std::move(args), engine::JavaResultKind::Text);
        if (auto* value = std::get_if<std::string>(&result)) return T(std::move(*value));
        if (std::holds_alternative<std::monostate>(result)) return T();
        WrongResult(methodName, "a text");
    } else {
        static_assert(!sizeof(T), "host results are bool, std::int32_t or text");
    }
}
