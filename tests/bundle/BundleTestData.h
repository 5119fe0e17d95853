/*
 * Supplies a fixed key, sprites whose image data is only a PNG header carrying the same size as
 * their image info, and a way to open bundle bytes from a string instead of a file.
 */
#pragma once
// Small bundles for the bundle tests, built in memory.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/bundle/Bundle.h"
#include "engine/bundle/BundleManifest.h"
#include "engine/bundle/BundleWriter.h"
#include "engine/bundle/Sprite.h"
#include "engine/bundle/SpriteAtlas.h"
#include "engine/scene/ObjectTemplate.h"

namespace bundle_test {

inline const std::string kKey = "Test5Key0123abcd";

// The first 24 bytes of a PNG of that size (all the sprite reads).
inline std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // PNG stores both numbers high byte first: a width of 256 is appended as 0, 0, 1, 0.
    for (auto v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(std::uint8_t(v >> shift));
    // With the two sizes, 4 + 4 + 5 bytes make the 13 announced above as the IHDR length.
    bytes.insert(bytes.end(), {8, 6, 0, 0, 0});
    return bytes;
}

inline std::shared_ptr<engine::Sprite> sprite(std::string name, std::uint32_t w, std::uint32_t h,
                                              std::optional<std::string> tag = {}) {
    return std::make_shared<engine::Sprite>(std::move(name), engine::ImageInfo{engine::ImageEncoding::Png, w, h},
                                            png(w, h), std::move(tag));
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The bytes are copied into a string that the source shares, so the caller's own may go away while
// the bundle is open.
inline std::shared_ptr<engine::Bundle> open_bytes(const std::string& bytes, const std::string& label = "memory") {
    return engine::Bundle::open(std::make_unique<engine::MemoryByteSource>(std::make_shared<const std::string>(bytes)),
                                label);
}

}  // namespace bundle_test
