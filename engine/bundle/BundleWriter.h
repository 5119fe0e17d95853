#pragma once
// Builds bundle files. The output is a pure function of the key and the assets, whatever order
// they were added in (the file holds them in name order): the salt is a
// keyed digest of the content, so an unchanged bundle is rebuilt byte for byte (its MD5 in the
// resource lists stays, and devices do not fetch it again), while any change of content gives a
// new salt, hence a new bundle key, so the counter nonces are never reused under one key.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bundle/BundleFormat.h"

namespace engine {

class BundleManifest;
class ObjectTemplate;
class Sprite;
class SpriteAtlas;

class BundleWriter {
public:
    // Asset names must be unique within a bundle (DuplicateKeyError otherwise).
    void add(bundle_format::AssetKind kind, std::string name, std::vector<std::uint8_t> payload);
    void add_text(std::string name, std::vector<std::uint8_t> bytes);
    void add_object_template(const ObjectTemplate& object_template);
    void add_sprite(const Sprite& sprite);
    void add_atlas(const SpriteAtlas& atlas);
    void add_manifest(const BundleManifest& manifest);

    std::size_t asset_count() const { return m_assets.size(); }
    // The file's bytes, sealed under `key` (the process-wide bundle key of the deployment).
    std::string build(std::string_view key) const;
    // Writes the file whole or not at all; the folder must exist.
    void write(const std::string& path, std::string_view key) const;

private:
    struct Pending {
        bundle_format::AssetKind kind;
        std::string name;
        std::vector<std::uint8_t> payload;
    };
    std::vector<Pending> m_assets;
};

}  // namespace engine
