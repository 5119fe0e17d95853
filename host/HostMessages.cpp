#include "host/HostMessages.h"

#include "engine/core/Engine.h"
#include "engine/log/Log.h"

namespace host {

void post_message(engine::CallbackMessage message) {
    if (!engine::Engine::exists()) {
        engine::Log::warning("host message " + message.name + " dropped: no engine is running");
        return;
    }
    engine::Engine::current().messages().post(std::move(message));
}

void post_message_after(engine::CallbackMessage message, int frames, double seconds, std::weak_ptr<void> alive) {
    if ((frames <= 0 && seconds <= 0.0) || !engine::Engine::exists()) {
        post_message(std::move(message));
        return;
    }
    auto& eng = engine::Engine::current();
    if (seconds > 0.0) {
        // Counted from this call (the splash or the helper's creation), not from the start of
        // the frame: the first scene may take long to load before the first frame begins.
        auto& clock = eng.clock();
        const double since_frame = clock.real_time_since_startup() - clock.real_time_at_frame();
        eng.scheduler().call_later_real(
            seconds + since_frame, [message] { post_message(message); }, std::move(alive));
        return;
    }
    auto target = eng.clock().frame_count() + static_cast<std::uint64_t>(frames);
    auto hook_id = std::make_shared<int>(0);
    auto done = std::make_shared<bool>(false);
    *hook_id = eng.add_frame_hook([message, target, hook_id, done, alive] {
        if (*done) return;
        auto& current = engine::Engine::current();
        bool expired = alive.expired();
        if (!expired && current.clock().frame_count() < target) return;
        *done = true;
        if (!expired) post_message(message);
        // Hooks must not be removed while the engine walks them.
        current.scheduler().call_later_real(0.0, [hook_id] { engine::Engine::current().remove_frame_hook(*hook_id); });
    });
}

}  // namespace host
