#pragma once
// The bundle file format (all integers little-endian):
//
//   header, 64 bytes, in the clear:
//     0  magic "TVBUNDL" 0x1a        8  u16 format version (1)   10 u16 header size (64)
//     12 u32 flags (0)               16 salt[16]                 32 index nonce[12]
//     44 u32 index size (plain)      48 u64 file size            56 u32 asset count
//     60 u32 reserved (0)
//   index, sealed (associated data: the header):
//     per asset: u8 kind, u8 reserved, u16 name length, name, u64 offset, u64 size (plain),
//     nonce[12]
//   asset data: each asset sealed at its offset (associated data: the header, the kind, the
//     name length and the name), ciphertext followed by the tag.
//
// Every length and offset is checked against the file size before anything is allocated. The
// payloads by kind: object template and manifest as JSON text, text assets raw, sprites and
// atlases in the small binary records below.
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
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kMinIndexEntrySize = 1 + 1 + 2 + 8 + 8 + kBundleNonceSize;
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
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    BundleNonce nonce{};
};

// An entry as the reader keeps it: positions of its name and nonce in the plain index, so
// opening a bundle of many assets allocates nothing per asset.
struct IndexRecord {
    AssetKind kind;
    std::uint16_t name_length;
    std::uint32_t name_at;
    std::uint32_t nonce_at;
    std::uint64_t offset;
    std::uint64_t size;
};

// The plain index with its records and a name lookup.
class Index {
public:
    // Checks every entry against the file: the data lies after the index and inside the file,
    // names are unique and of a sane length, kinds are known, the index is used exactly.
    // Nothing, with the reason in `why`, otherwise.
    static std::optional<Index> decode(std::vector<std::uint8_t> bytes, const Header& header, std::string& why);

    std::size_t size() const { return m_records.size(); }
    const IndexRecord& operator[](std::size_t i) const { return m_records[i]; }
    std::string_view name(const IndexRecord& record) const;
    BundleNonce nonce(const IndexRecord& record) const;
    // The record of exactly that name, or nothing.
    const IndexRecord* find(std::string_view name) const;

private:
    bool add_name(std::uint32_t record);  // false when the name is there already
    std::vector<std::uint8_t> m_bytes;
    std::vector<IndexRecord> m_records;
    struct Slot {
        std::uint32_t tag;     // high bits of the name's hash: most mismatches end here
        std::uint32_t record;  // record + 1; 0 for an empty slot
    };
    std::vector<Slot> m_slots;  // open addressing
};

HeaderBytes encode_header(const Header& header);
// Nothing, with the reason in `why`, when the bytes are not a header this reader knows.
std::optional<Header> decode_header(const HeaderBytes& bytes, std::string& why);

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
