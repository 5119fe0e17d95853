#pragma once
// Answers the engine's atlas requests from the bundles: the atlas of tag T is the resource
// "AppRes/Altas/" + T + the atlas suffix, loaded synchronously when first needed. The scene sets
// up the object that carries it; the subscription lasts for the process.
#include <string>

#include "engine/bundle/SpriteAtlases.h"
#include "engine/scene/Component.h"

class SpriteAltasMgr : public engine::Component {
public:
    void start() override;

private:
    // Uses no state of the component, which may be gone when a later request comes.
    static void OnAtlasRequested(const std::string& tag, const engine::SpriteAtlases::Callback& callback);
};
