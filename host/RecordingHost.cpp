/*
 * Runs each static call through the subclass's run_static, then writes it to the events file if
 * one is open and appends it to an in-memory list under a mutex. Object creation goes to
 * make_object after making sure the current engine's callback messages are being logged too. Tests
 * read back copies of the list, while effects come from the subclass, which stores them itself.
 */
#include "host/RecordingHost.h"

#include <memory>

#include "engine/core/Engine.h"
#include "engine/core/EventsFile.h"

namespace host {

namespace {

constexpr const char* kRedacted = "<redacted>";

// Results and message texts that carry a user's login code or a service token.
bool is_secret_result(std::string_view method) { return method == "getHSToken" || method == "requestTDId"; }
bool is_secret_message(std::string_view name) {
    return name == "onGetWechatCode" || name == "onGetHSToken" || name == "onYSDKLoginSuccess";
}

void write_call_event(const HostCall& call, engine::JavaResultKind kind) {
    if (!engine::EventsFile::is_open()) return;
    nlohmann::ordered_json event{{"kind", "host_call"}, {"method", call.method}};
    // This reference is used up before "error" or "result" is added: ordered_json keeps members in
    // a vector, so a later insertion could move the array.
    auto& args = event["args"] = nlohmann::ordered_json::array();
    for (const auto& arg : call.args) args.push_back(event_value(arg));
    if (call.error) {
        event["error"] = *call.error;
    } else if (kind != engine::JavaResultKind::None) {
        // A null result stays null even for a secret method, so the log still shows whether there
        // was a token: getHSToken gives "<redacted>" with one and null without.
        event["result"] = is_secret_result(call.method) && !std::holds_alternative<std::monostate>(call.result)
                              ? nlohmann::ordered_json(kRedacted)
                              : event_value(call.result);
    }
    engine::EventsFile::write(std::move(event));
}

// The pointer alone can't identify an engine, since a new one may get the address of a destroyed
// one; the weak pointer tells them apart.
struct ObservedEngine {
    engine::Engine* engine = nullptr;
    std::weak_ptr<void> observer_alive;  // expires with the engine's observer list
};

}  // namespace

nlohmann::ordered_json event_value(const engine::JavaValue& value) {
    struct Visitor {
        nlohmann::ordered_json operator()(std::monostate) const { return nullptr; }
        nlohmann::ordered_json operator()(const std::string& text) const { return text; }
        nlohmann::ordered_json operator()(std::int32_t number) const { return number; }
        nlohmann::ordered_json operator()(bool flag) const { return flag; }
    };
    // std::visit picks the overload by the alternative held, so a bool is written as true or false
    // and not as a number.
    return std::visit(Visitor{}, value);
}

void observe_messages_into_events() {
    if (!engine::Engine::exists()) return;
    static ObservedEngine observed;
    auto& current = engine::Engine::current();
    if (observed.engine == &current && !observed.observer_alive.expired()) return;
    auto alive = std::make_shared<char>(0);
    // After this function returns, the lambda's copy of alive is what keeps it from expiring, so
    // it lives as long as the observer does.
    current.add_message_observer([alive](const engine::CallbackMessage& message) {
        // Checked at each delivery, so the observer may be installed before the events file is
        // opened.
        if (!engine::EventsFile::is_open()) return;
        engine::EventsFile::write({{"kind", "host_message"},
                                   {"object", message.object},
                                   {"name", message.name},
                                   {"text", is_secret_message(message.name) ? kRedacted : message.text}});
    });
    observed = {&current, alive};
}

RecordingHost::RecordingHost(HostProfile profile) : m_profile(std::move(profile)) {}

std::shared_ptr<engine::JavaObject> RecordingHost::create_object(std::string_view class_name,
                                                                 std::span<const engine::JavaValue> args) {
    observe_messages_into_events();
    return make_object(class_name, args);
}

engine::JavaValue RecordingHost::call_static(std::string_view class_name, std::string_view method,
                                             std::span<const engine::JavaValue> args, engine::JavaResultKind kind) {
    HostCall call{std::string(class_name), std::string(method), {args.begin(), args.end()}, std::monostate{}, {}};
    auto record = [&] {
        write_call_event(call, kind);
        std::lock_guard lock(m_mutex);
        m_calls.push_back(call);
    };
    // m_mutex is not held while the method runs, so the method itself may take as long as it needs
    // without blocking calls().
    try {
        call.result = run_static(class_name, method, args, kind);
    } catch (const engine::JavaError& error) {
        call.error = error.what();
        record();
        throw;
    }
    record();
    return call.result;
}

std::vector<HostCall> RecordingHost::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<HostCall> RecordingHost::calls_of(std::string_view method) const {
    std::lock_guard lock(m_mutex);
    std::vector<HostCall> out;
    for (const auto& call : m_calls)
        if (call.method == method) out.push_back(call);
    return out;
}

std::vector<HostEffect> RecordingHost::effects_of(std::string_view kind) const {
    std::vector<HostEffect> out;
    // effects() returns a copy, so moving entries out of it leaves the host's own list intact.
    for (auto& effect : effects())
        if (effect.kind == kind) out.push_back(std::move(effect));
    return out;
}

RecordingHost& recorder_of(engine::JavaBridge& bridge) {
    auto* host = dynamic_cast<RecordingHost*>(&bridge);
    if (!host) throw engine::JavaError("this Java bridge is not a recording host");
    return *host;
}

}  // namespace host
