#include "game/launch/Debug.h"

#include "engine/log/Log.h"

// The text goes to the engine log exactly as the caller built it; the context object only
// identifies the caller and is not written.
void Debug::write_info(const std::string& text) { engine::Log::info(text); }
void Debug::write_warning(const std::string& text) { engine::Log::warning(text); }
void Debug::write_error(const std::string& text, const engine::SceneObject* context) {
    (void)context;
    engine::Log::error(text);
}
