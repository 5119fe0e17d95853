#pragma once
// The bundle file format, version 2 (all integers little-endian):
//
//   header, 64 bytes, in the clear:
//     0  magic "TVBUNDL" 0x1a        8  u16 format version (2)   10 u16 header size (64)
//     12 u32 flags (0)               16 salt[16]                 32 index nonce[12]
//     44 u32 index size (plain)      48 u64 file size            56 u32 asset count
//     60 u32 reserved (0)
//   index, sealed (associated data: the header):
//     entries, one per asset in ascending byte order of the names, 13 bytes each:
//       u8 kind, u32 name end, u64 data end
//     names, one after another: an asset's name runs from the name end of the entry before it
//       (0 for the first) to its own, counted from the start of the names
//   asset data: the assets in index order, one after another up to the end of the file, each
//     ciphertext followed by its tag and ending at its data end (counted from the end of the
//     sealed index), sealed with the nonce of its place in the index (asset_nonce) and the
//     associated data: the header, the kind, the name length and the name.
//
// So the index costs 13 bytes per asset plus its name, opening a bundle of small assets reads
// little more than their names, and the plain index is itself the reader's table: entries of
// one size, found by bisection over the sorted names, with nothing built or allocated per
// asset when a bundle opens.
// Version 1 (offsets and nonces in the index) is not read. Every length is checked against the
// file size before anything is allocated. The payloads by kind: object template and manifest as
// JSON text, text assets raw, sprites and atlases in the small binary records below.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bundle/BundleCrypto.h"
#include "engine/core/Asset.h"

namespace engine {

class Sprite;
class SpriteAtlas;
class BundleManifest;

namespace bundle_format {

inline constexpr std::array<std::uint8_t, 8> kMagic = {'T', 'V', 'B', 'U', 'N', 'D', 'L', 0x1a};
inline constexpr std::uint16_t kVersion = 2;
inline constexpr std::size_t kHeaderSize = 64;
// Kind, name end and data end; each entry also has a name of at least one byte.
inline constexpr std::size_t kIndexEntrySize = 1 + 4 + 8;
inline constexpr std::size_t kMinIndexEntrySize = kIndexEntrySize + 1;
inline constexpr std::size_t kMaxNameLength = 4096;
inline constexpr std::uint32_t kMaxIndexSize = 64u << 20;

enum class AssetKind : std::uint8_t { ObjectTemplate = 1, Text = 2, Sprite = 3, SpriteAtlas = 4, Manifest = 5 };
bool is_known(std::uint8_t kind);

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

struct Header {
    std::uint16_t version = kVersion;
    BundleSalt salt{};
    BundleNonce index_nonce{};
    std::uint32_t index_size = 0;
    std::uint64_t file_size = 0;
    std::uint32_t asset_count = 0;
};

// An entry as the writer lays it out.
struct IndexEntry {
    AssetKind kind;
    std::string name;
    std::uint64_t size = 0;  // plain
};

// The nonces: the index's (written into the header) and the asset's at `ordinal` in the index.
BundleNonce index_nonce();
BundleNonce asset_nonce(std::uint32_t ordinal);

// One asset as the reader sees it, read from the plain index when asked for.
struct IndexRecord {
    std::uint64_t offset;   // of the ciphertext; its tag follows it
    std::uint64_t size;     // plain
    std::uint32_t ordinal;  // place in the index
    std::uint32_t name_at;  // in the plain index
    std::uint16_t name_length;
    AssetKind kind;
};

// The plain index (in name order) and a name lookup over it.
class Index {
public:
    // Checks every entry against the file: the assets fill the file from the end of the index
    // to its last byte, names are in ascending order (so unique) and of a sane length, kinds
    // are known, the index is used exactly. Nothing, with the reason in `why`, otherwise.
    static std::optional<Index> decode(std::vector<std::uint8_t> bytes, const Header& header, std::string& why);

    std::size_t size() const { return m_count; }
    IndexRecord operator[](std::size_t i) const;
    std::string_view name(const IndexRecord& record) const {
        return {reinterpret_cast<const char*>(m_bytes.data() + record.name_at), record.name_length};
    }
    BundleNonce nonce(const IndexRecord& record) const { return asset_nonce(record.ordinal); }
    // The record of exactly that name, or nothing.
    std::optional<IndexRecord> find(std::string_view name) const;

private:
    std::string_view name_of(std::size_t i) const;
    std::vector<std::uint8_t> m_bytes;
    std::uint32_t m_count = 0;
    std::uint64_t m_data_start = 0;  // in the file
};

HeaderBytes encode_header(const Header& header);
// Nothing, with the reason in `why`, when the bytes are not a header this reader knows.
std::optional<Header> decode_header(const HeaderBytes& bytes, std::string& why);

// The entries must be in ascending name order (the writer sorts them).
std::vector<std::uint8_t> encode_index(const std::vector<IndexEntry>& entries);

std::vector<std::uint8_t> asset_associated_data(const HeaderBytes& header, AssetKind kind, std::string_view name);

// Payloads.
std::vector<std::uint8_t> encode_sprite(const Sprite& sprite);
std::vector<std::uint8_t> encode_atlas(const SpriteAtlas& atlas);
std::vector<std::uint8_t> encode_manifest(const BundleManifest& manifest);
// Object templates and manifests are JSON of at most this size and 64 levels of nesting.
inline constexpr std::size_t kMaxJsonPayload = 32u << 20;
// The asset of that kind from its plain payload; nothing when the payload is malformed, with
// the parser's reason (never the payload's bytes) in `why` where it has one.
std::shared_ptr<Asset> decode_asset(AssetKind kind, std::string name, std::vector<std::uint8_t> plain,
                                    std::string* why = nullptr);

}  // namespace bundle_format
}  // namespace engine
