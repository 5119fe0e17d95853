/*
 * Converts a bundle's header, index and assets to bytes and back, refusing malformed input. Out
 * writes unpadded little-endian fields and In reads them with bounds checks, so each encoder and
 * its decoder must handle the same fields in the same order. A file holds the header, the sealed
 * index with its tag, then the sealed assets one after another to the end. Index::decode validates
 * the index once; name_of, operator[] and find then read the kept bytes unchecked and depend on
 * it. The nonce and associated data functions supply what ties each sealed region to its place.
 */
#include "engine/bundle/BundleFormat.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/bundle/BundleManifest.h"
#include "engine/bundle/Sprite.h"
#include "engine/bundle/SpriteAtlas.h"
#include "engine/bundle/TextResource.h"
#include "engine/json/Json.h"
#include "engine/scene/ObjectTemplate.h"

namespace engine::bundle_format {

namespace {

// Collects the encoded bytes in call order, with nothing between the fields.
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
        // A longer text would have its length cut to 16 bits and throw off every field after it,
        // so it is refused.
        if (text.size() > 0xffff) throw std::length_error("bundle: name longer than 65535 bytes");
        u16(static_cast<std::uint16_t>(text.size()));
        raw(text.data(), text.size());
    }
    // Moves the bytes out, so the writer is finished after this call.
    std::vector<std::uint8_t> take() { return std::move(m_bytes); }

private:
    void le(std::uint64_t v, int bytes) {
        // Low byte first whatever the machine: 0x1234 in two bytes is written as 34 12.
        for (int i = 0; i < bytes; ++i) m_bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t> m_bytes;
};

// A cursor over untrusted bytes: every read is bounds-checked and a failed read poisons it.
class In {
public:
    // Only a view is kept, so the bytes must outlive the reader and every span that bytes() hands
    // out.
    explicit In(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    bool ok() const { return m_ok; }
    // Zero after a failed read as well, so zero alone does not prove that the input was read to
    // its end; callers first make sure that nothing failed.
    std::size_t left() const { return m_ok ? m_bytes.size() - m_at : 0; }
    std::uint8_t u8() { return std::uint8_t(le(1)); }
    std::uint16_t u16() { return std::uint16_t(le(2)); }
    std::uint32_t u32() { return std::uint32_t(le(4)); }
    std::uint64_t u64() { return le(8); }
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> out{};
        // take has already moved the cursor, so the field begins N bytes behind it. A failed read
        // gives zeros.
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
    // Every read passes through here. m_at never exceeds the size, so the subtraction cannot wrap,
    // whereas m_at + size could for a huge length. With 10 bytes and the cursor at 8, take(4)
    // fails because 4 > 2, and a later take(1) fails too.
    bool take(std::size_t size) {
        if (!m_ok || size > m_bytes.size() - m_at) {
            m_ok = false;
            return false;
        }
        m_at += size;
        return true;
    }
    std::uint64_t le(int size) {
        // Zero on failure lets callers read a run of fields and test ok() once at the end.
        if (!take(std::size_t(size))) return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < size; ++i) v |= std::uint64_t(m_bytes[m_at - size + i]) << (8 * i);
        return v;
    }
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_at = 0;
    bool m_ok = true;
};

// The fixed fields take 4 + 4 + 1 + 1 + 2 + 8 = 20 bytes. The sprite's name is not among them: an
// atlas writes it in front of the record, and for a single sprite decode_asset gets it as an
// argument.
void put_sprite(Out& out, const Sprite& sprite) {
    out.u32(sprite.width());
    out.u32(sprite.height());
    out.u8(static_cast<std::uint8_t>(sprite.encoding()));
    // The flag tells a missing tag from an empty one, as both are written with length 0.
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
    // Tested before the enum cast and the pixel read. `size` is compared as 64 bits, so narrowing
    // it to size_t below loses nothing. An encoding added after Ppm is refused until this limit
    // moves.
    if (!in.ok() || encoding > std::uint8_t(ImageEncoding::Ppm) || has_tag > 1 || size > in.left()) return nullptr;
    info.encoding = ImageEncoding(encoding);
    auto pixels = in.bytes(std::size_t(size));
    if (!Sprite::fits_image(info, pixels)) return nullptr;  // a size beyond its image is a lie
    std::optional<std::string> atlas_tag;
    if (has_tag) atlas_tag = std::move(tag);
    return std::make_shared<Sprite>(std::move(name), info, std::vector<std::uint8_t>(pixels.begin(), pixels.end()),
                                    std::move(atlas_tag));
}

// Parse errors, including a text or nesting beyond the limits, become an empty result with the
// reason in `why`; other exceptions pass through.
std::optional<nlohmann::json> parse_json(const std::vector<std::uint8_t>& plain, std::string* why) {
    try {
        std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
        return json::parse_unordered(text, {}, {kMaxJsonPayload, json::kDefaultMaxDepth});
    } catch (const json::JsonParseError& error) {
        if (why) *why = error.what();
        return std::nullopt;
    }
}

// Accepts an object with a "bundles" array whose items each have a string "name" and may have
// "dependencies". One bad item refuses the whole manifest, and further keys are ignored. `why` is
// set only when the JSON itself does not parse.
std::shared_ptr<Asset> decode_manifest(std::string name, const std::vector<std::uint8_t>& plain, std::string* why) {
    auto tree = parse_json(plain, why);
    // The order of tests matters: operator[] on this non-const tree would insert a missing key, so
    // contains comes first.
    if (!tree || !tree->is_object() || !tree->contains("bundles") || !(*tree)["bundles"].is_array()) return nullptr;
    std::vector<BundleManifest::Entry> entries;
    for (const auto& bundle : (*tree)["bundles"]) {
        // Here operator[] works on a const value, where a missing key is undefined behaviour, so
        // contains has to be tested first.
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

// A new kind needs both a wider range here and a case in decode_asset; Index::decode refuses
// whatever lies outside.
bool is_known(std::uint8_t kind) { return kind >= 1 && kind <= 5; }

// The fields add up to 8 + 2 + 2 + 4 + 16 + 12 + 4 + 8 + 4 + 4 = 64 bytes. The two zero words are
// the flags and reserved fields, which decode_header requires to be zero.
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
    // The magic is judged first, so that a foreign file is not reported as an unknown version, and
    // the version before the remaining fields. Sizes and counts are returned as read;
    // Index::decode checks them against each other.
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

// Stores running ends instead of starts and lengths. Names of 5 and 5 bytes with plain sizes 100
// and 50 give name ends 5 and 10 and data ends 116 and 182, as each asset carries a 16-byte tag.
// Entries must come sorted by name without duplicates: that is not checked here, but Index::decode
// refuses anything else.
std::vector<std::uint8_t> encode_index(const std::vector<IndexEntry>& entries) {
    Out out;
    std::uint64_t name_end = 0, data_end = 0;
    for (const auto& entry : entries) {
        name_end += entry.name.size();
        data_end += entry.size + kBundleTagSize;
        if (name_end > 0xffffffffu) throw std::length_error("bundle: names longer than 4 GiB in all");
        out.u8(static_cast<std::uint8_t>(entry.kind));
        out.u32(static_cast<std::uint32_t>(name_end));
        out.u64(data_end);
    }
    // The names follow as one block without separators; the ends above divide it.
    for (const auto& entry : entries) out.raw(entry.name.data(), entry.name.size());
    return out.take();
}

namespace {
// A counter in the last eight bytes: 0 for the index, 1 + ordinal for the assets, so no two
// sealed regions of a bundle share a nonce (and each bundle has a key of its own).
BundleNonce counter_nonce(std::uint64_t counter) {
    BundleNonce nonce{};
    // The first four bytes stay zero. Counter 258 puts 2 in nonce[4] and 1 in nonce[5].
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}
}  // namespace

BundleNonce index_nonce() { return counter_nonce(0); }
// Widened before the addition: in 32 bits the ordinal 0xffffffff would wrap to 0, the index's own
// nonce.
BundleNonce asset_nonce(std::uint32_t ordinal) { return counter_nonce(std::uint64_t(ordinal) + 1); }

namespace {
// Little-endian fields of the index, one load each (this runs for every asset of every open).
std::uint64_t load_u32(const std::uint8_t* at) {
    std::uint32_t v;
    // Copied instead of read through a cast pointer, because fields in 13-byte entries are not
    // aligned.
    std::memcpy(&v, at, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
std::uint64_t load_u64(const std::uint8_t* at) {
    std::uint64_t v;
    std::memcpy(&v, at, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// Byte order of two names, as std::string_view's compare gives it, eight bytes at a time:
// names in one bundle share long prefixes, and this runs once per asset on every open.
int compare_names(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) {
    const std::size_t common = std::min(a_size, b_size);
    std::size_t at = 0;
    for (; at + 8 <= common; at += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + at, 8);
        std::memcpy(&y, b + at, 8);
        if (x != y) {
            if constexpr (std::endian::native == std::endian::little) {
                // The first byte must weigh most for an integer comparison to match byte order.
                // Bytes 01 02 and 02 01 load on a little-endian machine as 0x0201 and 0x0102, the
                // wrong way round, until they are swapped.
                x = __builtin_bswap64(x);
                y = __builtin_bswap64(y);
            }
            return x < y ? -1 : 1;
        }
    }
    for (; at < common; ++at)
        if (a[at] != b[at]) return a[at] < b[at] ? -1 : 1;
    // When one name is a prefix of the other, the shorter sorts first: "ui" before "ui2".
    return a_size == b_size ? 0 : (a_size < b_size ? -1 : 1);
}
}  // namespace

// Takes over the decrypted index bytes and proves every offset in them before anything uses one.
// On failure `why` names the first problem found and no Index is returned.
std::optional<Index> Index::decode(std::vector<std::uint8_t> bytes, const Header& header, std::string& why) {
    Index index;
    index.m_bytes = std::move(bytes);
    index.m_count = header.asset_count;
    index.m_data_start = kHeaderSize + std::uint64_t(header.index_size) + kBundleTagSize;
    const std::uint8_t* plain = index.m_bytes.data();
    // Widened first, as a large asset count times the entry size does not fit 32 bits.
    const std::uint64_t entries_size = std::uint64_t(header.asset_count) * kIndexEntrySize;
    if (entries_size > index.m_bytes.size()) {
        why = "index ends early";
        return std::nullopt;
    }
    const std::uint64_t names_size = index.m_bytes.size() - entries_size;
    const std::uint8_t* names = plain + entries_size;
    // Without this test the subtraction below would wrap to a huge data size.
    if (index.m_data_start > header.file_size) {
        why = "asset outside the file";
        return std::nullopt;
    }
    const std::uint64_t data_size = header.file_size - index.m_data_start;
    // One pass in file order: each entry's name and data start where the one before it ends.
    std::uint64_t name_start = 0, data_start = 0;
    for (std::uint32_t i = 0; i < header.asset_count; ++i) {
        const std::uint8_t* entry = plain + std::size_t(i) * kIndexEntrySize;
        const std::uint8_t kind = entry[0];
        const std::uint64_t name_end = load_u32(entry + 1);
        const std::uint64_t data_end = load_u64(entry + 5);
        // Ends must rise strictly, which rules out empty names and also keeps the length
        // subtraction from wrapping.
        if (!is_known(kind) || name_end <= name_start || name_end - name_start > kMaxNameLength) {
            why = "malformed index entry";
            return std::nullopt;
        }
        if (name_end > names_size) {
            why = "index ends early";
            return std::nullopt;
        }
        // The ciphertext and its tag fit between the asset before and the end of the file.
        if (data_end > data_size || data_end < data_start || data_end - data_start < kBundleTagSize) {
            why = "asset outside the file";
            return std::nullopt;
        }
        if (i > 0) {
            // The previous name starts where the one before it ended, two entries back; for the
            // second entry that is 0. Strictly rising names are what the bisection in find needs.
            const std::uint64_t before_start = i > 1 ? load_u32(entry - 2 * kIndexEntrySize + 1) : 0;
            int order = compare_names(names + before_start, std::size_t(name_start - before_start), names + name_start,
                                      std::size_t(name_end - name_start));
            if (order >= 0) {
                why = order == 0 ? "asset name twice in the index" : "index not in name order";
                return std::nullopt;
            }
        }
        name_start = name_end;
        data_start = data_end;
    }
    // Both totals must match exactly, so no byte of the index or the file is left unaccounted for.
    // With no assets both are 0, and the file ends right after the index's tag.
    if (name_start != names_size) {
        why = "index longer than its entries";
        return std::nullopt;
    }
    if (data_start != data_size) {
        why = "assets do not fill the file";
        return std::nullopt;
    }
    return index;
}

// `i` must be below m_count; that is not checked. The view points into m_bytes, so it lasts no
// longer than the index.
std::string_view Index::name_of(std::size_t i) const {
    const std::uint8_t* entry = m_bytes.data() + i * kIndexEntrySize;
    const std::uint64_t start = i > 0 ? load_u32(entry - kIndexEntrySize + 1) : 0;
    const std::uint64_t end = load_u32(entry + 1);
    const std::size_t names_at = std::size_t(m_count) * kIndexEntrySize;
    return {reinterpret_cast<const char*>(m_bytes.data() + names_at + start), std::size_t(end - start)};
}

// The offset counts from the start of the file and the size excludes the tag. For data ends 116
// and 182, record 1 has offset m_data_start + 116 and size 182 - 116 - 16 = 50. The ordinal is the
// position in the index, the number asset_nonce takes.
IndexRecord Index::operator[](std::size_t i) const {
    const std::uint8_t* entry = m_bytes.data() + i * kIndexEntrySize;
    const std::uint64_t data_start = i > 0 ? load_u64(entry - kIndexEntrySize + 5) : 0;
    const std::uint64_t data_end = load_u64(entry + 5);
    std::string_view text = name_of(i);
    IndexRecord record{};
    record.offset = m_data_start + data_start;
    record.size = data_end - data_start - kBundleTagSize;
    record.ordinal = static_cast<std::uint32_t>(i);
    // A position within the index bytes rather than a pointer, so moving the index does not
    // invalidate a record.
    record.name_at = static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(text.data()) - m_bytes.data());
    record.name_length = static_cast<std::uint16_t>(text.size());
    record.kind = AssetKind(entry[0]);
    return record;
}

std::optional<IndexRecord> Index::find(std::string_view wanted) const {
    std::size_t low = 0, high = m_count;  // bisection over the sorted names
    while (low < high) {
        std::size_t middle = low + (high - low) / 2;
        // Narrows to the first name not below `wanted`. Looking for "c" among "a", "c", "e":
        // middle 1 sets high to 1, middle 0 sets low to 1, and the loop ends on "c". string_view
        // compares unsigned bytes, the same order that decode enforced.
        if (name_of(middle) < wanted) low = middle + 1;
        else high = middle;
    }
    // The end is tested first, since name_of must not be called with m_count; this also covers an
    // empty index.
    if (low == m_count || name_of(low) != wanted) return std::nullopt;
    return (*this)[low];
}

// Ties an asset to its bundle's header, its kind and its name: ciphertext presented under any
// other of these fails its tag. Sealing and opening must therefore pass identical values, down to
// each header byte.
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
    // The count leads, so that the decoder can test it against the bytes present before it starts
    // on the records.
    out.u32(static_cast<std::uint32_t>(atlas.sprite_count()));
    for (const auto& sprite : atlas.sprites()) {
        out.text16(sprite->name());
        put_sprite(out, *sprite);
    }
    return out.take();
}

std::vector<std::uint8_t> encode_manifest(const BundleManifest& manifest) {
    // The ordered type keeps "name" ahead of "dependencies". A bundle "ui" that needs "core"
    // becomes {"bundles":[{"name":"ui","dependencies":["core"]}]}.
    nlohmann::ordered_json bundles = nlohmann::ordered_json::array();
    for (const auto& [name, dependencies] : manifest.entries())
        bundles.push_back({{"name", name}, {"dependencies", dependencies}});
    std::string text = nlohmann::ordered_json{{"bundles", bundles}}.dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Null means the payload does not match its kind. `why` is filled only for JSON that fails to
// parse, so callers must cope with a null that has no reason.
std::shared_ptr<Asset> decode_asset(AssetKind kind, std::string name, std::vector<std::uint8_t> plain,
                                    std::string* why) {
    switch (kind) {
        case AssetKind::Text:
            // Text is taken over as it is, without any check of its encoding.
            return std::make_shared<TextResource>(std::move(name), std::move(plain));
        case AssetKind::ObjectTemplate: {
            auto tree = parse_json(plain, why);
            if (!tree || !tree->is_object()) return nullptr;
            return std::make_shared<ObjectTemplate>(std::move(name), std::move(*tree));
        }
        case AssetKind::Sprite: {
            In in(plain);
            auto sprite = get_sprite(in, std::move(name));
            // Bytes left after the record mean that it is malformed, so the sprite is dropped.
            return sprite && in.left() == 0 ? sprite : nullptr;
        }
        case AssetKind::SpriteAtlas: {
            In in(plain);
            // The smallest record is a 2-byte name length plus the 20 fixed bytes of put_sprite; a
            // change to either layout must change the divisor below.
            std::uint32_t count = in.u32();
            // Each sprite record takes at least 22 bytes: a count beyond that is a lie.
            if (!in.ok() || count > in.left() / 22) return nullptr;
            std::vector<std::shared_ptr<Sprite>> sprites;
            for (std::uint32_t i = 0; i < count; ++i) {
                std::string sprite_name = in.text(in.u16());
                auto sprite = in.ok() ? get_sprite(in, std::move(sprite_name)) : nullptr;
                // One bad sprite refuses the whole atlas, so no partial atlas gets out.
                if (!sprite) return nullptr;
                sprites.push_back(std::move(sprite));
            }
            if (in.left() != 0) return nullptr;
            return std::make_shared<SpriteAtlas>(std::move(name), std::move(sprites));
        }
        case AssetKind::Manifest:
            return decode_manifest(std::move(name), plain, why);
    }
    // Reached for a value outside the enumerators. With no default case, compilers can warn when a
    // new kind is not handled.
    return nullptr;
}

}  // namespace engine::bundle_format
