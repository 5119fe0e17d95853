#include "engine/bundle/BundleFormat.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "engine/bundle/BundleManifest.h"
#include "engine/bundle/Sprite.h"
#include "engine/bundle/SpriteAtlas.h"
#include "engine/bundle/TextResource.h"
#include "engine/json/Json.h"
#include "engine/scene/ObjectTemplate.h"

namespace engine::bundle_format {

namespace {

class Out {
public:
    void u8(std::uint8_t v) { m_bytes.push_back(v); }
    void u16(std::uint16_t v) { le(v, 2); }
    void u32(std::uint32_t v) { le(v, 4); }
    void u64(std::uint64_t v) { le(v, 8); }
    void raw(const void* data, std::size_t size) {
        auto* p = static_cast<const std::uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
    }
    void text16(std::string_view text) {
        if (text.size() > 0xffff) throw std::length_error("bundle: name longer than 65535 bytes");
        u16(static_cast<std::uint16_t>(text.size()));
        raw(text.data(), text.size());
    }
    std::vector<std::uint8_t> take() { return std::move(m_bytes); }

private:
    void le(std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) m_bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t> m_bytes;
};

// A cursor over untrusted bytes: every read is bounds-checked and a failed read poisons it.
class In {
public:
    explicit In(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    bool ok() const { return m_ok; }
    std::size_t left() const { return m_ok ? m_bytes.size() - m_at : 0; }
    std::uint8_t u8() { return std::uint8_t(le(1)); }
    std::uint16_t u16() { return std::uint16_t(le(2)); }
    std::uint32_t u32() { return std::uint32_t(le(4)); }
    std::uint64_t u64() { return le(8); }
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> out{};
        if (take(N)) std::memcpy(out.data(), m_bytes.data() + m_at - N, N);
        return out;
    }
    std::string text(std::size_t size) {
        if (!take(size)) return {};
        return std::string(reinterpret_cast<const char*>(m_bytes.data() + m_at - size), size);
    }
    std::span<const std::uint8_t> bytes(std::size_t size) {
        if (!take(size)) return {};
        return m_bytes.subspan(m_at - size, size);
    }

private:
    bool take(std::size_t size) {
        if (!m_ok || size > m_bytes.size() - m_at) {
            m_ok = false;
            return false;
        }
        m_at += size;
        return true;
    }
    std::uint64_t le(int size) {
        if (!take(std::size_t(size))) return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < size; ++i) v |= std::uint64_t(m_bytes[m_at - size + i]) << (8 * i);
        return v;
    }
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_at = 0;
    bool m_ok = true;
};

void put_sprite(Out& out, const Sprite& sprite) {
    out.u32(sprite.width());
    out.u32(sprite.height());
    out.u8(static_cast<std::uint8_t>(sprite.encoding()));
    out.u8(sprite.atlas_tag() ? 1 : 0);
    out.text16(sprite.atlas_tag().value_or(""));
    out.u64(sprite.bytes().size());
    out.raw(sprite.bytes().data(), sprite.bytes().size());
}

std::shared_ptr<Sprite> get_sprite(In& in, std::string name) {
    ImageInfo info{};
    info.width = in.u32();
    info.height = in.u32();
    std::uint8_t encoding = in.u8();
    std::uint8_t has_tag = in.u8();
    std::string tag = in.text(in.u16());
    std::uint64_t size = in.u64();
    if (!in.ok() || encoding > std::uint8_t(ImageEncoding::Ppm) || has_tag > 1 || size > in.left()) return nullptr;
    info.encoding = ImageEncoding(encoding);
    auto pixels = in.bytes(std::size_t(size));
    if (!Sprite::fits_image(info, pixels)) return nullptr;  // a size beyond its image is a lie
    std::optional<std::string> atlas_tag;
    if (has_tag) atlas_tag = std::move(tag);
    return std::make_shared<Sprite>(std::move(name), info, std::vector<std::uint8_t>(pixels.begin(), pixels.end()),
                                    std::move(atlas_tag));
}

std::optional<nlohmann::json> parse_json(const std::vector<std::uint8_t>& plain, std::string* why) {
    try {
        std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
        return json::parse_unordered(text, {}, {kMaxJsonPayload, json::kDefaultMaxDepth});
    } catch (const json::JsonParseError& error) {
        if (why) *why = error.what();
        return std::nullopt;
    }
}

std::shared_ptr<Asset> decode_manifest(std::string name, const std::vector<std::uint8_t>& plain, std::string* why) {
    auto tree = parse_json(plain, why);
    if (!tree || !tree->is_object() || !tree->contains("bundles") || !(*tree)["bundles"].is_array()) return nullptr;
    std::vector<BundleManifest::Entry> entries;
    for (const auto& bundle : (*tree)["bundles"]) {
        if (!bundle.is_object() || !bundle.contains("name") || !bundle["name"].is_string()) return nullptr;
        std::vector<std::string> dependencies;
        if (bundle.contains("dependencies")) {
            if (!bundle["dependencies"].is_array()) return nullptr;
            for (const auto& dependency : bundle["dependencies"]) {
                if (!dependency.is_string()) return nullptr;
                dependencies.push_back(dependency.get<std::string>());
            }
        }
        entries.emplace_back(bundle["name"].get<std::string>(), std::move(dependencies));
    }
    return std::make_shared<BundleManifest>(std::move(entries), std::move(name));
}

}  // namespace

bool is_known(std::uint8_t kind) { return kind >= 1 && kind <= 5; }

HeaderBytes encode_header(const Header& header) {
    Out out;
    out.raw(kMagic.data(), kMagic.size());
    out.u16(header.version);
    out.u16(kHeaderSize);
    out.u32(0);
    out.raw(header.salt.data(), header.salt.size());
    out.raw(header.index_nonce.data(), header.index_nonce.size());
    out.u32(header.index_size);
    out.u64(header.file_size);
    out.u32(header.asset_count);
    out.u32(0);
    auto bytes = out.take();
    HeaderBytes result{};
    std::copy(bytes.begin(), bytes.end(), result.begin());
    return result;
}

std::optional<Header> decode_header(const HeaderBytes& bytes, std::string& why) {
    In in(bytes);
    auto magic = in.array<8>();
    Header header;
    header.version = in.u16();
    std::uint16_t header_size = in.u16();
    std::uint32_t flags = in.u32();
    header.salt = in.array<kBundleSaltSize>();
    header.index_nonce = in.array<kBundleNonceSize>();
    header.index_size = in.u32();
    header.file_size = in.u64();
    header.asset_count = in.u32();
    std::uint32_t reserved = in.u32();
    if (magic != kMagic) {
        why = "not a bundle file";
    } else if (header.version != kVersion) {
        why = "unknown format version " + std::to_string(header.version);
    } else if (header_size != kHeaderSize || flags != 0 || reserved != 0) {
        why = "malformed header";
    } else {
        return header;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> encode_index(const std::vector<IndexEntry>& entries) {
    Out out;
    for (const auto& entry : entries) {
        out.u8(static_cast<std::uint8_t>(entry.kind));
        out.u8(0);
        out.text16(entry.name);
        out.u64(entry.offset);
        out.u64(entry.size);
        out.raw(entry.nonce.data(), entry.nonce.size());
    }
    return out.take();
}

namespace {
// Eight bytes at a time, each word mixed in with the splitmix64 finaliser: names are short,
// and this is on the path of every open.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::uint64_t name_hash(std::string_view name) {
    std::uint64_t hash = name.size();
    std::size_t at = 0;
    for (; at + 8 <= name.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, name.data() + at, 8);
        hash = mix(hash ^ word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, name.data() + at, name.size() - at);
    return mix(hash ^ tail);
}

std::uint64_t load_le(const std::uint8_t* at, int size) {
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) v |= std::uint64_t(at[i]) << (8 * i);
    return v;
}
}  // namespace

std::optional<Index> Index::decode(std::vector<std::uint8_t> bytes, const Header& header, std::string& why) {
    const std::uint64_t data_start = kHeaderSize + std::uint64_t(header.index_size) + kBundleTagSize;
    Index index;
    index.m_bytes = std::move(bytes);
    index.m_records.reserve(header.asset_count);
    std::size_t slots = 8;
    while (slots < 2 * std::size_t(header.asset_count)) slots *= 2;
    index.m_slots.assign(slots, Slot{0, 0});
    const std::uint8_t* bytes_at = index.m_bytes.data();
    const std::size_t total = index.m_bytes.size();
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < header.asset_count; ++i) {
        // Fixed head (kind, reserved, name length), the name, then offset, size and nonce.
        if (total - at < 4) {
            why = "index ends early";
            return std::nullopt;
        }
        IndexRecord record{};
        std::uint8_t kind = bytes_at[at];
        std::uint8_t reserved = bytes_at[at + 1];
        record.name_length = static_cast<std::uint16_t>(load_le(bytes_at + at + 2, 2));
        if (total - at - 4 < std::size_t(record.name_length) + 16 + kBundleNonceSize) {
            why = "index ends early";
            return std::nullopt;
        }
        record.name_at = static_cast<std::uint32_t>(at + 4);
        at += 4 + record.name_length;
        record.offset = load_le(bytes_at + at, 8);
        record.size = load_le(bytes_at + at + 8, 8);
        record.nonce_at = static_cast<std::uint32_t>(at + 16);
        at += 16 + kBundleNonceSize;
        if (!is_known(kind) || reserved != 0 || record.name_length == 0 || record.name_length > kMaxNameLength) {
            why = "malformed index entry";
            return std::nullopt;
        }
        record.kind = AssetKind(kind);
        // offset + size + tag must fit between the index and the end of the file.
        if (record.offset < data_start || record.offset > header.file_size || record.size > header.file_size - record.offset ||
            kBundleTagSize > header.file_size - record.offset - record.size) {
            why = "asset outside the file";
            return std::nullopt;
        }
        index.m_records.push_back(record);
        if (!index.add_name(i)) {
            why = "asset name twice in the index";
            return std::nullopt;
        }
    }
    if (at != total) {
        why = "index longer than its entries";
        return std::nullopt;
    }
    return index;
}

std::string_view Index::name(const IndexRecord& record) const {
    return {reinterpret_cast<const char*>(m_bytes.data() + record.name_at), record.name_length};
}

BundleNonce Index::nonce(const IndexRecord& record) const {
    BundleNonce nonce;
    std::memcpy(nonce.data(), m_bytes.data() + record.nonce_at, nonce.size());
    return nonce;
}

bool Index::add_name(std::uint32_t record) {
    std::string_view wanted = name(m_records[record]);
    std::uint64_t hash = name_hash(wanted);
    auto tag = static_cast<std::uint32_t>(hash >> 32);
    std::size_t mask = m_slots.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        if (m_slots[slot].record == 0) {
            m_slots[slot] = {tag, record + 1};
            return true;
        }
        if (m_slots[slot].tag == tag && name(m_records[m_slots[slot].record - 1]) == wanted) return false;
    }
}

const IndexRecord* Index::find(std::string_view wanted) const {
    if (m_slots.empty()) return nullptr;
    std::uint64_t hash = name_hash(wanted);
    auto tag = static_cast<std::uint32_t>(hash >> 32);
    std::size_t mask = m_slots.size() - 1;
    for (std::size_t slot = hash & mask; m_slots[slot].record != 0; slot = (slot + 1) & mask) {
        const IndexRecord& record = m_records[m_slots[slot].record - 1];
        if (m_slots[slot].tag == tag && name(record) == wanted) return &record;
    }
    return nullptr;
}

std::vector<std::uint8_t> asset_associated_data(const HeaderBytes& header, AssetKind kind, std::string_view name) {
    Out out;
    out.raw(header.data(), header.size());
    out.u8(static_cast<std::uint8_t>(kind));
    out.text16(name);
    return out.take();
}

std::vector<std::uint8_t> encode_sprite(const Sprite& sprite) {
    Out out;
    put_sprite(out, sprite);
    return out.take();
}

std::vector<std::uint8_t> encode_atlas(const SpriteAtlas& atlas) {
    Out out;
    out.u32(static_cast<std::uint32_t>(atlas.sprite_count()));
    for (const auto& sprite : atlas.sprites()) {
        out.text16(sprite->name());
        put_sprite(out, *sprite);
    }
    return out.take();
}

std::vector<std::uint8_t> encode_manifest(const BundleManifest& manifest) {
    nlohmann::ordered_json bundles = nlohmann::ordered_json::array();
    for (const auto& [name, dependencies] : manifest.entries())
        bundles.push_back({{"name", name}, {"dependencies", dependencies}});
    std::string text = nlohmann::ordered_json{{"bundles", bundles}}.dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::shared_ptr<Asset> decode_asset(AssetKind kind, std::string name, std::vector<std::uint8_t> plain, std::string* why) {
    switch (kind) {
    case AssetKind::Text:
        return std::make_shared<TextResource>(std::move(name), std::move(plain));
    case AssetKind::ObjectTemplate: {
        auto tree = parse_json(plain, why);
        if (!tree || !tree->is_object()) return nullptr;
        return std::make_shared<ObjectTemplate>(std::move(name), std::move(*tree));
    }
    case AssetKind::Sprite: {
        In in(plain);
        auto sprite = get_sprite(in, std::move(name));
        return sprite && in.left() == 0 ? sprite : nullptr;
    }
    case AssetKind::SpriteAtlas: {
        In in(plain);
        std::uint32_t count = in.u32();
        // Each sprite record takes at least 22 bytes: a count beyond that is a lie.
        if (!in.ok() || count > in.left() / 22) return nullptr;
        std::vector<std::shared_ptr<Sprite>> sprites;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string sprite_name = in.text(in.u16());
            auto sprite = in.ok() ? get_sprite(in, std::move(sprite_name)) : nullptr;
            if (!sprite) return nullptr;
            sprites.push_back(std::move(sprite));
        }
        if (in.left() != 0) return nullptr;
        return std::make_shared<SpriteAtlas>(std::move(name), std::move(sprites));
    }
    case AssetKind::Manifest:
        return decode_manifest(std::move(name), plain, why);
    }
    return nullptr;
}

}  // namespace engine::bundle_format
