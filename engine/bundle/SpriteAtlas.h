#pragma once
// A sprite atlas: named sprites shipped together.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bundle/Sprite.h"
#include "engine/core/Asset.h"

namespace engine {

// The file suffix of sprite atlases in resource paths ("AppRes/Altas/Common" + suffix).
inline constexpr const char* kSpriteAtlasSuffix = ".atlas";

class SpriteAtlas : public Asset {
public:
    static constexpr const char* kTypeName = "SpriteAtlas";
    SpriteAtlas(std::string name, std::vector<std::shared_ptr<Sprite>> sprites)
        : Asset(std::move(name)), m_sprites(std::move(sprites)) {}

    std::size_t sprite_count() const { return m_sprites.size(); }
    const std::vector<std::shared_ptr<Sprite>>& sprites() const { return m_sprites; }
    // The sprite of that name, or nothing.
    std::shared_ptr<Sprite> get_sprite(std::string_view name) const;
    std::string type_name() const override { return kTypeName; }

private:
    std::vector<std::shared_ptr<Sprite>> m_sprites;
};

}  // namespace engine
