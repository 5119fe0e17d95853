#include "game/launch/Debug.h"

#include "engine/log/Log.h"
#include "engine/scene/SceneObject.h"

// The text goes to the engine log exactly as the caller built it. The log has no field for the
// object a line is about, so the context object's path follows the message.
void Debug::write_info(const std::string& text) { engine::Log::info(text); }
void Debug::write_warning(const std::string& text) { engine::Log::warning(text); }
void Debug::write_error(const std::string& text, const engine::SceneObject* context) {
    if (!context) {
        engine::Log::error(text);
        return;
    }
    engine::Log::error(text + " (object: " + context->path() + ")");
}
