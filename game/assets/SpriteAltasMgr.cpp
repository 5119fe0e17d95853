/*
 * Subscribes a static handler that loads the requested atlas synchronously, so the engine's
 * callback runs before the handler returns.
 */
#include "game/assets/SpriteAltasMgr.h"

#include "engine/bundle/SpriteAtlas.h"
#include "game/assets/SimpleLoader.h"
#include "game/launch/Debug.h"

void SpriteAltasMgr::start() { engine::SpriteAtlases::on_request(&SpriteAltasMgr::OnAtlasRequested); }

void SpriteAltasMgr::OnAtlasRequested(const std::string& tag, const engine::SpriteAtlases::Callback& callback) {
    Debug::Log("Altas " + tag);
    auto atlas = SimpleLoader::Load<engine::SpriteAtlas>("AppRes/Altas/" + tag + engine::kSpriteAtlasSuffix);
    // Runs after a failed load too, with an empty pointer.
    callback(atlas);
}
