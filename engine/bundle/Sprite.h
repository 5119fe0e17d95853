#pragma once
// A sprite: a small image with its size, kept as the pixels or the encoded file (PNG, PPM). A
// sprite may name an atlas tag instead of carrying its atlas: the atlas is then bound late,
// through the atlas request event, the first time it is needed.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/Asset.h"

namespace engine {

class SpriteAtlas;

enum class ImageEncoding : std::uint8_t { Rgba8 = 0, Png = 1, Ppm = 2 };

struct ImageInfo {
    ImageEncoding encoding;
    std::uint32_t width;
    std::uint32_t height;
};

class Sprite : public Asset, public std::enable_shared_from_this<Sprite> {
public:
    static constexpr const char* kTypeName = "Sprite";
    Sprite(std::string name, ImageInfo info, std::vector<std::uint8_t> bytes,
           std::optional<std::string> atlas_tag = {});
    // A copy has its own bytes and the same atlas binding.
    Sprite(const Sprite& other) = default;

    std::uint32_t width() const { return m_info.width; }
    std::uint32_t height() const { return m_info.height; }
    ImageEncoding encoding() const { return m_info.encoding; }
    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }
    const std::optional<std::string>& atlas_tag() const { return m_atlas_tag; }

    // The sprite's atlas. A sprite with an atlas tag and no atlas yet raises the atlas request
    // event once; an answer of nothing lets the next call ask again.
    std::shared_ptr<SpriteAtlas> atlas();
    void set_atlas(std::shared_ptr<SpriteAtlas> atlas) {
        m_atlas = std::move(atlas);
        m_atlas_requested = m_atlas != nullptr;
    }

    std::string type_name() const override { return kTypeName; }

    // Reads the size from PNG or binary PPM (P6) bytes; nothing for anything else.
    static std::optional<ImageInfo> probe(std::span<const std::uint8_t> bytes);
    // Whether a sprite of that size lies within its image: raw pixels are exactly width x
    // height RGBA values, an encoded image (of the encoding named) is at least that large.
    static bool fits_image(const ImageInfo& info, std::span<const std::uint8_t> bytes);

private:
    ImageInfo m_info;
    std::vector<std::uint8_t> m_bytes;
    std::optional<std::string> m_atlas_tag;
    std::shared_ptr<SpriteAtlas> m_atlas;
    bool m_atlas_requested = false;
};

}  // namespace engine
