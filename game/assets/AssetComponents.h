#pragma once
// Registers the component types of asset loading with the engine's registry (SpriteAltasMgr).
void RegisterAssetComponents();
