#pragma once
// What both hosts share: every call that crosses the boundary is recorded (for tests) and, while
// the events file is open, written to it; each host also keeps its own list of what it did for
// the user (toasts, dialogs, vibration, reports...), read through effects().
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/java/JavaBridge.h"
#include "host/HostProfile.h"

namespace host {

// The class every host method belongs to.
inline constexpr const char* kHelperClass = "com.android.TorvaInteractHelper";

struct HostCall {
    std::string class_name;
    std::string method;
    std::vector<engine::JavaValue> args;
    engine::JavaValue result;
    std::optional<std::string> error;  // the JavaError's message when the call failed
};

// Something the host did that a user would see or a service would receive; values are texts
// (numbers in decimal). Kinds: "splash_finished", "toast", "custom_toast", "vibrate",
// "vibrate_cancel", "web_dialog", "report", "core_report", "key_behavior", "torva_log", "jump",
// "server_ip_country", "reward_video", "wx_login", "ysdk_login", "sm_id_request", "user_info",
// "shortcut", "finish_activity".
struct HostEffect {
    std::string kind;
    std::vector<std::string> values;
    bool operator==(const HostEffect&) const = default;
};

class RecordingHost : public engine::JavaBridge {
public:
    explicit RecordingHost(HostProfile profile);

    std::shared_ptr<engine::JavaObject> create_object(std::string_view class_name,
                                                      std::span<const engine::JavaValue> args) final;
    engine::JavaValue call_static(std::string_view class_name, std::string_view method,
                                  std::span<const engine::JavaValue> args, engine::JavaResultKind result) final;

    std::vector<HostCall> calls() const;
    std::vector<HostCall> calls_of(std::string_view method) const;
    virtual std::vector<HostEffect> effects() const = 0;
    std::vector<HostEffect> effects_of(std::string_view kind) const;
    // Waits (bounded) until the host's own threads have sent the answers they have queued.
    virtual void drain() = 0;

    const HostProfile& profile() const { return m_profile; }

protected:
    virtual std::shared_ptr<engine::JavaObject> make_object(std::string_view class_name,
                                                            std::span<const engine::JavaValue> args) = 0;
    virtual engine::JavaValue run_static(std::string_view class_name, std::string_view method,
                                         std::span<const engine::JavaValue> args, engine::JavaResultKind result) = 0;

private:
    HostProfile m_profile;
    mutable std::mutex m_mutex;
    std::vector<HostCall> m_calls;
};

// The host of a bridge; throws engine::JavaError when the bridge is not one of ours.
RecordingHost& recorder_of(engine::JavaBridge& bridge);

// Writes every delivered callback message to the events file (texts of login codes and tokens
// redacted). Installs one observer per engine; calling it again for the same engine does
// nothing. The hosts call it themselves whenever they are used on the main thread.
void observe_messages_into_events();

// The JSON form of a value in the events file: text, number, boolean, or null.
nlohmann::ordered_json event_value(const engine::JavaValue& value);

}  // namespace host
