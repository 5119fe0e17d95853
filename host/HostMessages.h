#pragma once
// How the hosts send their callback messages: into the running engine's queue, now (any
// thread) or after some engine frames or real seconds (main thread only).
#include <memory>

#include "engine/core/MessageQueue.h"

namespace host {

// The listener every host message goes to.
inline constexpr const char* kListenerObject = "KWTorvaManager";

// Any thread. Without a running engine the message is dropped with a warning.
void post_message(engine::CallbackMessage message);

// Main thread. frames > 0: posted at the end of the frame `frames` frames after this one;
// seconds > 0: posted once that much real time has passed since this call (not since the
// frame began); neither: posted now. Dropped when `alive` has expired by then.
void post_message_after(engine::CallbackMessage message, int frames, double seconds, std::weak_ptr<void> alive);

}  // namespace host
