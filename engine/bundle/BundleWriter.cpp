/*
 * Collects named payloads and seals them into one bundle held in memory. The add methods turn each
 * asset into bytes and pass through add, which keeps names valid and unique. Then build sorts
 * them, derives the salt from their content, and seals the index and each payload under a key made
 * from that salt. Equal content under an equal key gives an equal bundle, whatever the order of
 * adding.
 */
#include "engine/bundle/BundleWriter.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "engine/bundle/BundleManifest.h"
#include "engine/bundle/Sprite.h"
#include "engine/bundle/SpriteAtlas.h"
#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/scene/ObjectTemplate.h"

namespace engine {

namespace {

// Expects the assets already in name order, since the digest depends on it. ImageSealer makes the
// same calls in the same order, which lets it arrive at the same salt.
BundleSalt content_salt(std::string_view key, const auto& assets) {
    BundleSaltMac mac(key);
    for (const auto* asset : assets) {
        mac.begin_asset(static_cast<std::uint8_t>(asset->kind), asset->name, asset->payload.size());
        mac.update(asset->payload);
    }
    return mac.finish();
}

}  // namespace

void BundleWriter::add(bundle_format::AssetKind kind, std::string name, std::vector<std::uint8_t> payload) {
    if (name.empty() || name.size() > bundle_format::kMaxNameLength)
        throw ArgumentOutOfRangeError("bundle asset name must have 1 to 4096 bytes");
    // A repeated name would break the strictly ascending order that lookups in the index rely on.
    for (const auto& asset : m_assets)
        if (asset.name == name) throw DuplicateKeyError("bundle asset \"" + name + "\" added twice");
    m_assets.push_back({kind, std::move(name), std::move(payload)});
}

void BundleWriter::add_text(std::string name, std::vector<std::uint8_t> bytes) {
    add(bundle_format::AssetKind::Text, std::move(name), std::move(bytes));
}

void BundleWriter::add_object_template(const ObjectTemplate& object_template) {
    std::string text = object_template.tree().dump();
    add(bundle_format::AssetKind::ObjectTemplate, object_template.name(), {text.begin(), text.end()});
}

void BundleWriter::add_sprite(const Sprite& sprite) {
    add(bundle_format::AssetKind::Sprite, sprite.name(), bundle_format::encode_sprite(sprite));
}

void BundleWriter::add_atlas(const SpriteAtlas& atlas) {
    add(bundle_format::AssetKind::SpriteAtlas, atlas.name(), bundle_format::encode_atlas(atlas));
}

void BundleWriter::add_manifest(const BundleManifest& manifest) {
    add(bundle_format::AssetKind::Manifest, manifest.name(), bundle_format::encode_manifest(manifest));
}

std::string BundleWriter::build(std::string_view key) const {
    using namespace bundle_format;
    if (key.empty()) throw ArgumentOutOfRangeError("bundle key is empty");
    // The index in name order, then the assets in its order, each where the one before it ends.
    std::vector<const Pending*> assets;
    // The pointers stay valid because build does not change m_assets.
    for (const auto& asset : m_assets) assets.push_back(&asset);
    // Strings compare as unsigned bytes, the order the index requires: "Zoo" comes before "apple".
    std::sort(assets.begin(), assets.end(), [](const Pending* a, const Pending* b) { return a->name < b->name; });
    bundle_format::Header header;
    header.salt = content_salt(key, assets);
    header.index_nonce = index_nonce();
    header.asset_count = static_cast<std::uint32_t>(assets.size());
    std::vector<IndexEntry> entries;
    for (const auto* asset : assets) entries.push_back({asset->kind, asset->name, asset->payload.size()});
    auto plain_index = encode_index(entries);
    // Checked before the size is narrowed to 32 bits below.
    if (plain_index.size() > kMaxIndexSize) throw ArgumentOutOfRangeError("bundle index too large");
    std::uint64_t file_size = kHeaderSize + plain_index.size() + kBundleTagSize;
    // Payloads of 10 and 0 bytes named "a" and "b" give 64 + 28 + 10 = 102 bytes plus three tags,
    // as an empty asset has one too.
    for (const auto& entry : entries) file_size += entry.size + kBundleTagSize;
    header.index_size = static_cast<std::uint32_t>(plain_index.size());
    header.file_size = file_size;

    // Every field must be final here, because these bytes are associated data for all that is
    // sealed below.
    auto header_bytes = encode_header(header);
    // Asset nonces depend only on position and so recur in other bundles; the key, which varies
    // with the content's salt, keeps the pairs apart.
    auto key_for_bundle = BundleCipherKey::derive(key, header.salt);
    if (!key_for_bundle) throw std::runtime_error("bundle key derivation failed");
    std::string out(header_bytes.begin(), header_bytes.end());
    out.reserve(static_cast<std::size_t>(file_size));
    auto sealed_index = key_for_bundle->seal(header.index_nonce, header_bytes, plain_index);
    out.append(sealed_index.begin(), sealed_index.end());
    for (std::size_t i = 0; i < assets.size(); ++i) {
        auto associated = asset_associated_data(header_bytes, entries[i].kind, entries[i].name);
        // The position in the sorted list selects the nonce, so it must match the index order.
        auto sealed = key_for_bundle->seal(asset_nonce(static_cast<std::uint32_t>(i)), associated, assets[i]->payload);
        out.append(sealed.begin(), sealed.end());
    }
    return out;
}

// The bundle is complete before the file is touched, so a failing build leaves the path as it was.
void BundleWriter::write(const std::string& path, std::string_view key) const { files::write_atomic(path, build(key)); }

}  // namespace engine
