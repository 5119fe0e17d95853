#pragma once
// The desktop host: the helper class "com.android.TorvaInteractHelper" in process, answering
// every host method from the host profile. Arguments are checked against each method's Java
// signature as a JNI lookup would; answers that a real host sends later (ads, logins,
// identifiers) come from a worker thread, the privacy answer and the configuration callback at
// the profile's time.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "host/HostCipher.h"
#include "host/RecordingHost.h"

namespace host {

class DesktopHost : public RecordingHost {
public:
    explicit DesktopHost(HostProfile profile);
    ~DesktopHost() override;

    std::vector<HostEffect> effects() const override;
    void drain() override;

    // Java type descriptors of a method: "(Ljava/lang/String;I)V".
    static std::string signature(std::span<const engine::JavaValue> args, engine::JavaResultKind result);

protected:
    std::shared_ptr<engine::JavaObject> make_object(std::string_view class_name,
                                                    std::span<const engine::JavaValue> args) override;
    engine::JavaValue run_static(std::string_view class_name, std::string_view method,
                                 std::span<const engine::JavaValue> args, engine::JavaResultKind result) override;

private:
    struct Method;
    static const std::map<std::string, Method, std::less<>>& methods();

    void effect(std::string kind, std::vector<std::string> values = {});
    void trigger(When::After after);
    void send_later(const std::optional<TimedMessage>& message, When::After after);
    void answer(std::vector<ScriptedMessage> messages);  // from the worker thread
    void worker_loop();

    std::optional<HostCipher> m_cipher;
    std::shared_ptr<void> m_life = std::make_shared<char>(0);
    bool m_splash_seen = false;
    bool m_created = false;
    int m_objects = 0;

    mutable std::mutex m_effects_mutex;
    std::vector<HostEffect> m_effects;

    std::mutex m_work_mutex;
    std::condition_variable m_work_changed;
    std::deque<std::function<void()>> m_work;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_worker;
};

}  // namespace host
