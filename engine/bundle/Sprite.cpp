/*
 * Binds sprites to their atlases on demand and reads image sizes from PNG and PPM headers without
 * decoding pixels. atlas() sends the tag through SpriteAtlases::request and stores the answer with
 * set_atlas, whether it comes during the call or later. fits_image checks a declared size against
 * what probe finds, or against the byte count for raw pixels.
 */
#include "engine/bundle/Sprite.h"

#include "engine/bundle/SpriteAtlas.h"
#include "engine/bundle/SpriteAtlases.h"

namespace engine {

Sprite::Sprite(std::string name, ImageInfo info, std::vector<std::uint8_t> bytes, std::optional<std::string> atlas_tag)
    : Asset(std::move(name)), m_info(info), m_bytes(std::move(bytes)), m_atlas_tag(std::move(atlas_tag)) {}

std::shared_ptr<SpriteAtlas> Sprite::atlas() {
    // While a request is open, callers get null instead of raising a second one.
    if (m_atlas || m_atlas_requested || !m_atlas_tag) return m_atlas;
    // The answer may come later than the request, when the sprite may be gone: it reaches the
    // sprite through a weak reference, and a synchronous answer through the slot.
    struct Answer {
        bool given = false;
        std::shared_ptr<SpriteAtlas> atlas;
    };
    auto slot = std::make_shared<Answer>();
    std::weak_ptr<Sprite> self = weak_from_this();
    // Set before the request, so a handler that calls atlas() on this sprite does not raise the
    // event again from inside it.
    m_atlas_requested = true;
    bool asked = SpriteAtlases::request(*m_atlas_tag, [slot, self](std::shared_ptr<SpriteAtlas> atlas) {
        *slot = Answer{true, atlas};
        if (auto sprite = self.lock()) sprite->set_atlas(std::move(atlas));
    });
    // Needed when no shared_ptr owns the sprite, because self is then empty. For an owned sprite
    // it repeats the same assignment. A null answer clears m_atlas_requested again.
    if (slot->given) set_atlas(slot->atlas);
    if (!asked) m_atlas_requested = false;  // nobody listens yet: ask again next time
    return m_atlas;
}

namespace {
// Big-endian, as PNG stores its integers. The caller must ensure that four bytes exist from at
// onwards.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}

// The next whitespace-separated decimal field of a PPM header, skipping "#" comments.
std::optional<std::uint32_t> ppm_field(std::span<const std::uint8_t> b, std::size_t& at) {
    while (at < b.size()) {
        if (b[at] == '#') {
            while (at < b.size() && b[at] != '\n') ++at;
        } else if (b[at] == ' ' || b[at] == '\t' || b[at] == '\r' || b[at] == '\n') {
            ++at;
        } else {
            break;
        }
    }
    // At most nine digits are taken, so the largest value, 999999999, fits 32 bits.
    std::uint64_t value = 0;
    std::size_t start = at;
    while (at < b.size() && b[at] >= '0' && b[at] <= '9' && at - start < 9) value = value * 10 + (b[at++] - '0');
    if (at == start) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}
}  // namespace

std::optional<ImageInfo> Sprite::probe(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // A PNG starts with its IHDR chunk: the type at byte 12, the width at 16 and the height at 20,
    // so 24 bytes are enough.
    if (bytes.size() >= 24 && std::equal(png, png + 8, bytes.begin()) && bytes[12] == 'I' && bytes[13] == 'H' &&
        bytes[14] == 'D' && bytes[15] == 'R')
        return ImageInfo{ImageEncoding::Png, be32(bytes, 16), be32(bytes, 20)};
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '6') {
        std::size_t at = 2;
        auto width = ppm_field(bytes, at);
        auto height = ppm_field(bytes, at);
        if (width && height) return ImageInfo{ImageEncoding::Ppm, *width, *height};
    }
    return std::nullopt;
}

bool Sprite::fits_image(const ImageInfo& info, std::span<const std::uint8_t> bytes) {
    if (info.encoding == ImageEncoding::Rgba8) {
        // 64 bits hold width x height; times 4 they may not, so divide instead.
        const std::uint64_t pixels = std::uint64_t(info.width) * info.height;
        // A 2 x 3 image needs 24 bytes, and 24 / 4 = 6 pixels. The remainder test refuses 25
        // bytes, which would also divide to 6.
        return bytes.size() % 4 == 0 && pixels == bytes.size() / 4;
    }
    auto image = probe(bytes);
    return image && image->encoding == info.encoding && info.width <= image->width && info.height <= image->height;
}

// Searches in list order, so the first of several equal names is returned.
std::shared_ptr<Sprite> SpriteAtlas::get_sprite(std::string_view name) const {
    for (const auto& sprite : m_sprites)
        if (sprite->name() == name) return sprite;
    return nullptr;
}

}  // namespace engine
