#pragma once
// The host listener: the scene object "KWTorvaManager" that receives the host's callback
// messages. One slot per kind of message; SdkMgr's registrations and requests fill the slots,
// each message runs what its slot holds. A slot keeps its callback for the rest of the run.
//
// A callback may be bound to an owner (a scene object or component): once the owner is
// destroyed, for example by a scene change, a delivery skips it with an error line instead of
// running code on a freed object. A slot may also carry an unbound part that runs on every
// delivery, before the owned part, whatever became of the owner.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/log/Log.h"
#include "engine/scene/Component.h"
#include "engine/scene/Ref.h"

// The object whose life bounds a callback. A null object counts as already gone.
class CallbackOwner {
public:
    CallbackOwner(const engine::Object* object) {
        if (object) m_token = object->alive_token();
    }
    template <class T>
    CallbackOwner(const engine::Ref<T>& ref) : CallbackOwner(static_cast<const engine::Object*>(ref.get())) {}

    bool alive() const {
        auto token = m_token.lock();
        return token && *token;
    }

private:
    std::weak_ptr<bool> m_token;
};

template <class Signature>
class CallbackSlot;

template <class... Args>
class CallbackSlot<void(Args...)> {
public:
    using Function = std::function<void(Args...)>;

    CallbackSlot() = default;
    // Plain assignment stores an unbound callback (nullptr empties the slot).
    CallbackSlot& operator=(Function callback) {
        set(std::move(callback));
        return *this;
    }

    void set(Function callback) {
        m_always = nullptr;
        m_callback = std::move(callback);
        m_owner.reset();
    }
    void set(Function callback, CallbackOwner owner) {
        m_always = nullptr;
        m_callback = std::move(callback);
        m_owner = std::move(owner);
    }
    // `always` runs on every delivery; `owned` only while `owner` lives.
    void set(Function always, Function owned, CallbackOwner owner) {
        m_always = std::move(always);
        m_callback = std::move(owned);
        m_owner = std::move(owner);
    }
    void clear() { set(nullptr); }

    explicit operator bool() const { return m_always || m_callback; }
    bool owned() const { return m_owner.has_value(); }

    // Runs the slot's parts; `message` names the delivery in the skip line.
    void run(const char* message, Args... args) const {
        CallbackSlot copy = *this;  // a callback may refill its own slot
        if (copy.m_always) copy.m_always(args...);
        if (!copy.m_callback) return;
        if (copy.m_owner && !copy.m_owner->alive()) {
            engine::Log::error(std::string(message) + ": the callback's owner was destroyed; skipped");
            return;
        }
        copy.m_callback(args...);
    }

private:
    Function m_always;
    Function m_callback;
    std::optional<CallbackOwner> m_owner;
};

class SdkMono : public engine::Component {
public:
    using Callback = CallbackSlot<void()>;
    using TextCallback = CallbackSlot<void(const std::string&)>;

    static constexpr const char* androidListenName = "KWTorvaManager";
    static constexpr const char* iosListenName = "IOSInteraction";

    TextCallback OnVideoFinish;
    TextCallback OnVideoError;
    TextCallback OnVideoClose;
    TextCallback OnVideoOpensuccess;
    TextCallback OnGetAdInfo;
    TextCallback OnGetConfigCall;
    TextCallback OnGetSMId;
    Callback OnAgreeAndEnter;
    Callback OnAgreeAlready;
    Callback OnRefuseAndExist;
    Callback OnClickPrivacy;
    Callback OnClickUserRule;
    TextCallback OnGetWechatCode;
    Callback OnYSDKLogin;

    SdkMono();

    void awake() override;

    // Does nothing: SdkMgr::Init only makes sure the listener exists.
    void Init() {}

    // The component's text form: its object's name and its type, "KWTorvaManager (SdkMono)".
    std::string ToString() const;

    // Callback messages, by the names the host sends.
    void onAgreeAlready(const std::string& text);
    void onAgreeAndEnter(const std::string& text);
    void onRefuseAndExist(const std::string& text);
    void onGetConfig(const std::string& text);
    void onVideoOpensuccess(const std::string& text);
    void onVideoFinish(const std::string& text);
    void onVideoClose(const std::string& text);
    void onVideoError(const std::string& text);
    void onGetAdInfo(const std::string& text);
    void onGetHSToken(const std::string& text);
    void getSMId(const std::string& text);
    void onGetWechatCode(const std::string& text);
    void onYSDKLoginSuccess(const std::string& text);
    void onClickPrivacy(const std::string& text);
    void onClickUserRule(const std::string& text);

private:
    friend struct SystemTestAccess;
    std::string HSToken;
};

// Registers the component types of the host bridge (SdkMono) with the registry.
void RegisterSdkComponents();
