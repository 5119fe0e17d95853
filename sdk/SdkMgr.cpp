/*
 * Routes host features through CallHost, which refuses to work until Init has created the helper
 * object. The typed wrappers choose the result kind, and a result of another kind ends in
 * WrongResult. The listener, the client information and the device id are cached in the one
 * instance. The last two are linked: fetching the client information replaces the device id, which
 * otherwise comes from the preferences store.
 */
#include "sdk/SdkMgr.h"

#include <ctime>

#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/json/Json.h"
#include "engine/log/Log.h"
#include "engine/prefs/Prefs.h"
#include "engine/scene/SceneObject.h"

namespace {

constexpr const char* kDeviceIdKey = "_deviceId";

// The local date and time in the platform's default text form, "2026/12/23 08:46:25".
std::string local_date_time_text() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The text is 19 characters and a terminator, so 32 bytes leave room.
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return text;
}

}  // namespace

SdkMgr& SdkMgr::Instance() {
    // Never destroyed: the helper object must outlive every late caller, the host's included.
    if (!instance) instance = new SdkMgr();
    return *instance;
}

// The instance itself survives, so references to it stay valid, but host calls throw until Init
// runs again. The stored "_deviceId" is not erased, so GetDeviceId finds the same made-up id
// afterwards.
void SdkMgr::ResetForTests() {
    SdkMgr& self = Instance();
    self.mDeviceId.reset();
    self.mHostJavaObject.reset();
    self._clientInfo.reset();
    self._sdkListen.reset();
}

void SdkMgr::Init() {
    // A second Init keeps the existing helper but still checks the listener and sends the splash
    // request again.
    if (!mHostJavaObject) mHostJavaObject = engine::JavaBridge::current().create_object(kHostClass, {});
    engine::Log::info("mHostJavaObject");
    engine::Log::info(mHostJavaObject->to_string());
    SDKListen();
    CloseSplash();
}

SdkMono& SdkMgr::SDKListen() {
    if (SdkMono* cached = _sdkListen.get()) return *cached;
    engine::SceneObject* object = engine::Engine::current().scene().find_active(SdkMono::androidListenName);
    if (!object)
        throw engine::NullReferenceError(std::string("no active scene object named ") + SdkMono::androidListenName);
    auto* listener = object->get_component<SdkMono>();
    if (!listener)
        throw engine::NullReferenceError(std::string(SdkMono::androidListenName) + " has no SdkMono component");
    // Cached only after both checks pass, so a failed lookup is tried afresh on the next call.
    _sdkListen = engine::Ref<SdkMono>(listener);
    return *listener;
}

engine::JavaValue SdkMgr::CallHost(std::string_view methodName, std::optional<Args> args, engine::JavaResultKind kind) {
    // The helper object is not passed on, since calls are static by class name; its presence only
    // proves that Init has run.
    if (!mHostJavaObject)
        throw engine::NullReferenceError("SdkMgr.mHostJavaObject is absent (Init has not run); cannot call " +
                                         std::string(methodName));
    // The conditional yields a temporary, a copy of the given list or an empty one, and the const
    // reference keeps it alive through the call.
    const Args& list = args ? *args : Args{};
    return engine::JavaBridge::current().call_static(kHostClass, methodName, list, kind);
}

void SdkMgr::WrongResult(std::string_view methodName, const char* expected) {
    throw engine::JavaError("host method " + std::string(methodName) + " did not return " + expected);
}

void SdkMgr::TorvaCallMessage(std::string_view methodName, std::optional<Args> args) {
    CallHost(methodName, std::move(args), engine::JavaResultKind::None);
}

std::string SdkMgr::GetDeviceId() {
    // An empty id counts as none, both here and in the store. A host that reports "" therefore
    // gets the stored id, or a new one such as "_deviceId_2026/12/23 08:46:25", which is saved so
    // that later starts reuse it.
    if (mDeviceId && !mDeviceId->empty()) return *mDeviceId;
    auto& store = engine::Prefs::store();
    mDeviceId = store.get(kDeviceIdKey).value_or("");
    if (mDeviceId->empty()) {
        mDeviceId = "_deviceId_" + local_date_time_text();
        store.set(kDeviceIdKey, *mDeviceId);
    }
    return *mDeviceId;
}

std::int32_t SdkMgr::GetScreenWidth() { return TorvaCallMessage<std::int32_t>("getScreenWidth"); }

std::int32_t SdkMgr::GetScreenHeight() { return TorvaCallMessage<std::int32_t>("getScreenHeight"); }

// The host answers this one with an int, not a bool; any value other than 1 reads as unavailable.
bool SdkMgr::IsNetworkAvailable() { return TorvaCallMessage<std::int32_t>("isNetworkAvailable") == 1; }

bool SdkMgr::HasSafeArea() { return TorvaCallMessage<bool>("hasSafeArea"); }

std::string SdkMgr::GetCurrentCountry() { return TorvaCallMessage<std::string>("getCurrentCountry"); }

void SdkMgr::SetServerIpCountry(const std::string& country) { TorvaCallMessage("setServerIpCountry", Args{country}); }

std::string SdkMgr::GetRealCountry() { return TorvaCallMessage<std::string>("getRealCountry"); }

void SdkMgr::TorvaLog(const std::string& logStatus, const std::string& message, const std::string& isUiShow) {
    TorvaCallMessage("torvaLog", Args{logStatus, message, isUiShow});
}

void SdkMgr::OnJump(const std::string& url) {
    engine::Log::info("OnJump: " + url);
    TorvaCallMessage("onJump", Args{url});
}

std::string SdkMgr::GetNgister(const std::string& route, std::int64_t time, const std::string& uuid) {
    // The time travels as decimal text, so 1700000000 is sent as "1700000000" and the host method
    // receives three strings.
    return TorvaCallMessage<std::string>("getNgister", Args{route, std::to_string(time), uuid});
}

std::string SdkMgr::GetEncryptData(const std::string& content) {
    return TorvaCallMessage<std::string>("getAesEncrypData", Args{content});
}

std::string SdkMgr::GetDecryptData(const std::string& content) {
    return TorvaCallMessage<std::string>("getAesDncrypData", Args{content});
}

std::string SdkMgr::GetConfig() {
    std::string text = TorvaCallMessage<std::string>("getConfig");
    engine::Log::info("GetConfig " + text);
    return text;
}

const ClientInfo& SdkMgr::GetClientInfo() {
    if (_clientInfo) return *_clientInfo;
    std::string text = TorvaCallMessage<std::string>("getClientInfo");
    // Empty or malformed text throws here and leaves nothing cached: the next call asks again.
    // A member of the wrong type keeps its default: one bad member must not stop start-up.
    ClientInfo info;
    engine::json::map_onto_leniently(
        engine::json::parse(text, "the host's client information"), info, [](const engine::json::JsonTypeError& error) {
            engine::Log::error(std::string("ClientInfo: ") + error.what() + "; its default is kept");
        });
    _clientInfo = std::move(info);
    // Replaces even an id already handed out. If the host names none, this clears the cache and
    // GetDeviceId goes back to the store.
    mDeviceId = _clientInfo->device_id;
    return *_clientInfo;
}

void SdkMgr::CloseSplash() { TorvaCallMessage("FinishCustomSplash"); }

std::string SdkMgr::GetChannelName() { return TorvaCallMessage<std::string>("getChannelName"); }

std::string SdkMgr::GetVersionName() { return TorvaCallMessage<std::string>("getVersionName"); }

std::int32_t SdkMgr::GetVersionCode() { return TorvaCallMessage<std::int32_t>("getVersionCode"); }
