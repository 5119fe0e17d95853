/*
 * Binds the name "SpriteAltasMgr" to its component type in the shared registry.
 */
#include "game/assets/AssetComponents.h"

#include "engine/scene/ComponentRegistry.h"
#include "game/assets/SpriteAltasMgr.h"

void RegisterAssetComponents() { engine::ComponentRegistry::instance().add<SpriteAltasMgr>("SpriteAltasMgr"); }
