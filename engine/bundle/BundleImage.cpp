/*
 * Turns a sealed bundle file into its plain image and back. Opening checks the header against the
 * file, decrypts the index, then appends the assets' plain bytes in index order. Sealing pushes
 * the image through one state machine, feed, twice: the measuring pass digests the content into a
 * salt, and the sealing pass needs that salt before it can write its first byte. The calls
 * therefore run measure, end_measure, seal, end_seal, and m_passes_done holds them to that order.
 * The progress of a pass lives in Pass, so pieces may be split anywhere.
 */
#include "engine/bundle/BundleImage.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace engine::bundle_image {

namespace {

using namespace bundle_format;

// Both the most that feed handles in one step and the size of the buffer it encrypts into, so the
// two must change together.
constexpr std::size_t kPiece = 64 * 1024;

std::uint32_t load_u32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t(at[i]) << (8 * i);
    return value;
}
// Each byte is widened before the shift, which reaches 56 bits and would overflow an int.
std::uint64_t load_u64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t(at[i]) << (8 * i);
    return value;
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The header a bundle with this plain index has (its salt left empty); ImageError when the
// index is not one.
Header header_for(const std::vector<std::uint8_t>& plain_index, std::uint32_t count) {
    // The division also guards the read below: with count at most size / 14, the last 13-byte
    // entry lies inside the index.
    if (plain_index.size() > kMaxIndexSize || count > plain_index.size() / kMinIndexEntrySize)
        throw ImageError("bundle image: the index is outside the format");
    Header header;
    header.index_nonce = index_nonce();
    header.index_size = static_cast<std::uint32_t>(plain_index.size());
    header.asset_count = count;
    // The last entry's data end, 5 bytes in after the kind and the name end, covers all assets
    // with their tags. With two entries it is read at 13 + 5 = 18.
    const std::uint64_t data = count ? load_u64(plain_index.data() + (count - 1) * kIndexEntrySize + 5) : 0;
    // The cap keeps the sum below from wrapping around 64 bits.
    if (data > (std::uint64_t{1} << 50)) throw ImageError("bundle image: the index is outside the format");
    header.file_size = kHeaderSize + plain_index.size() + kBundleTagSize + data;
    return header;
}

}  // namespace

bool looks_like_bundle(std::span<const std::uint8_t> first_bytes) {
    return first_bytes.size() >= bundle_format::kMagic.size() &&
           std::equal(bundle_format::kMagic.begin(), bundle_format::kMagic.end(), first_bytes.begin());
}

std::vector<std::uint8_t> open(const std::string& path, std::string_view key, std::uint64_t max_bytes) {
    // Only builds the error; the callers throw it.
    auto refuse = [&path](const std::string& why) { return ImageError("bundle " + path + ": " + why); };
    auto source = FileByteSource::open(path);
    if (!source) throw refuse("cannot be read");
    const std::uint64_t size = source->size();
    HeaderBytes header_bytes{};
    if (size < kHeaderSize + kBundleTagSize || !source->read_at(0, header_bytes)) throw refuse("file too short");
    std::string why;
    auto header = decode_header(header_bytes, why);
    if (!header) throw refuse(why);
    if (header->file_size != size) throw refuse("file size differs from its header");
    // The subtraction cannot wrap, since the size was checked above to hold at least a header and
    // a tag.
    if (header->index_size > kMaxIndexSize || header->index_size > size - kHeaderSize - kBundleTagSize ||
        header->asset_count > header->index_size / kMinIndexEntrySize)
        throw refuse("index outside the file");
    auto derived = BundleCipherKey::derive(key, header->salt);
    if (!derived) throw refuse("no bundle key");
    SealedReader reader(*source, *derived);
    // The header bytes go in as associated data exactly as read, so a header changed in any field
    // fails here.
    auto plain_index = reader.read(kHeaderSize, header->index_size, header->index_nonce, header_bytes);
    if (!plain_index) throw refuse("index fails authentication (wrong key or damaged file)");
    std::vector<std::uint8_t> image;
    // This is the image's own magic, which hides the bundle format's inside this namespace. Head
    // and index are copied before the index is moved into decode.
    image.insert(image.end(), kMagic.begin(), kMagic.end());
    put_u32(image, header->asset_count);
    put_u32(image, header->index_size);
    image.insert(image.end(), plain_index->begin(), plain_index->end());
    auto index = Index::decode(std::move(*plain_index), *header, why);
    if (!index) throw refuse(why);
    // The assets fill the file after the index, each with its tag.
    const std::uint64_t payloads =
        size - kHeaderSize - header->index_size - kBundleTagSize - std::uint64_t(header->asset_count) * kBundleTagSize;
    // The limit counts the head and the index too, and is tested before the large allocation and
    // before any asset is decrypted.
    if (image.size() + payloads > max_bytes)
        throw refuse("its image is larger than the " + std::to_string(max_bytes) + " bytes allowed");
    // Room for everything at once, so that appending does not reallocate and leave stray copies of
    // plain assets in freed memory.
    image.reserve(static_cast<std::size_t>(image.size() + payloads));
    for (std::size_t i = 0; i < index->size(); ++i) {
        const IndexRecord record = (*index)[i];
        auto plain = reader.read(record.offset, record.size, index->nonce(record),
                                 asset_associated_data(header_bytes, record.kind, index->name(record)));
        if (!plain) {
            // Assets already decrypted are wiped before the image is given up.
            OPENSSL_cleanse(image.data(), image.size());
            throw refuse("an asset fails authentication (wrong key or damaged file)");
        }
        image.insert(image.end(), plain->begin(), plain->end());
        OPENSSL_cleanse(plain->data(), plain->size());
    }
    return image;
}

// One pass over an image: the head, the index (kept), then each asset's payload in pieces.
struct ImageSealer::Pass {
    // Head takes 16 bytes, Index takes index_size bytes, Asset is entered once per non-empty
    // payload, and Done accepts no further byte.
    enum class Stage { Head, Index, Asset, Done };
    Stage stage = Stage::Head;
    bool sealing = false;
    std::array<std::uint8_t, kHeadSize> head{};
    std::size_t head_have = 0;
    std::uint32_t count = 0;
    std::uint32_t index_size = 0;
    std::vector<std::uint8_t> plain_index;
    std::optional<Index> index;
    // In the first pass its salt stays empty and only the file size is used.
    Header header;
    HeaderBytes header_bytes{};
    std::uint32_t asset = 0;             // the asset being read
    std::uint64_t remaining = 0;         // of its payload
    std::unique_ptr<BundleSaltMac> mac;  // first pass
    std::optional<BundleCipherKey> key;  // second pass
    std::unique_ptr<SealStream> stream;
    // Ciphertext of the current piece, sized in the second pass only.
    std::vector<std::uint8_t> out;
};

ImageSealer::ImageSealer(std::string_view key) : m_key(key) {
    if (m_key.empty()) throw ImageError("bundle image: the key is empty");
}

ImageSealer::~ImageSealer() {
    if (!m_key.empty()) OPENSSL_cleanse(m_key.data(), m_key.size());
}

std::uint64_t ImageSealer::bundle_size() const { return m_bundle_size; }

// Started by the first call of a pass, including its end call, so an image of no bytes is refused
// by end_pass instead of meeting a null pass.
void ImageSealer::begin_pass(bool sealing) {
    m_pass = std::make_unique<Pass>();
    m_pass->sealing = sealing;
    if (!sealing) m_pass->mac = std::make_unique<BundleSaltMac>(m_key);
    else m_pass->out.resize(kPiece);
}

void ImageSealer::measure(const std::uint8_t* data, std::size_t size) {
    if (m_passes_done != 0) throw std::logic_error("bundle image: measured twice");
    if (!m_pass) begin_pass(false);
    feed(data, size, nullptr);
}

// The salt is taken only once the image is known to be complete. Dropping the pass makes the next
// one start again at the head.
void ImageSealer::end_measure() {
    if (m_passes_done != 0) throw std::logic_error("bundle image: measured twice");
    if (!m_pass) begin_pass(false);
    end_pass();
    m_salt = m_pass->mac->finish();
    m_bundle_size = m_pass->header.file_size;
    m_pass.reset();
    m_passes_done = 1;
}

void ImageSealer::seal(const std::uint8_t* data, std::size_t size, const Output& output) {
    if (m_passes_done != 1) throw std::logic_error("bundle image: sealed before it was measured, or twice");
    if (!m_pass) begin_pass(true);
    feed(data, size, &output);
}

void ImageSealer::end_seal() {
    if (m_passes_done != 1) throw std::logic_error("bundle image: sealed before it was measured, or twice");
    if (!m_pass) begin_pass(true);
    end_pass();
    // Compares sizes alone; supplying the same bytes twice is the caller's part. Output has
    // already been handed over by now, so it counts as a bundle only once this call returns.
    if (m_pass->header.file_size != m_bundle_size)
        throw ImageError("bundle image: the second pass differs from the first");
    m_pass.reset();
    m_passes_done = 2;
}

void ImageSealer::end_pass() {
    // Done is reached only when begin_asset runs out of assets, so a truncated image is caught
    // here.
    if (m_pass->stage != Pass::Stage::Done) throw ImageError("bundle image: ends before its last asset");
}

// `output` is null while measuring and is used only where `sealing` is set.
void ImageSealer::feed(const std::uint8_t* data, std::size_t size, const Output* output) {
    Pass& pass = *m_pass;
    // Opens the asset at pass.asset. Empty ones must be finished here, because no byte will arrive
    // to drive the Asset stage: with sizes 0, 0 and 5 it closes two assets and stops at the third
    // with 5 remaining. Empty assets still enter the salt.
    auto begin_asset = [&] {
        // Assets of no bytes end where they begin.
        while (pass.asset < pass.count) {
            const IndexRecord record = (*pass.index)[pass.asset];
            pass.remaining = record.size;
            if (!pass.sealing) {
                pass.mac->begin_asset(static_cast<std::uint8_t>(record.kind), pass.index->name(record), record.size);
            } else {
                pass.stream = std::make_unique<SealStream>(
                    *pass.key, pass.index->nonce(record),
                    asset_associated_data(pass.header_bytes, record.kind, pass.index->name(record)));
            }
            if (pass.remaining > 0) {
                pass.stage = Pass::Stage::Asset;
                return;
            }
            if (pass.sealing) {
                auto tag = pass.stream->finish();
                (*output)(tag.data(), tag.size());
            }
            ++pass.asset;
        }
        pass.stage = Pass::Stage::Done;
    };
    auto take_index = [&] {
        pass.header = header_for(pass.plain_index, pass.count);
        std::string why;
        // Decode gets a copy, since the plain index is sealed further down.
        pass.index = Index::decode(pass.plain_index, pass.header, why);
        if (!pass.index) throw ImageError("bundle image: " + why);
        if (pass.sealing) {
            // end_measure has set the salt by now. It must be in place before the header is
            // encoded, because those bytes are associated data for the index and for every asset.
            pass.header.salt = *m_salt;
            pass.header_bytes = encode_header(pass.header);
            pass.key = BundleCipherKey::derive(m_key, pass.header.salt);
            if (!pass.key) throw ImageError("bundle image: key derivation failed");
            (*output)(pass.header_bytes.data(), pass.header_bytes.size());
            auto sealed = pass.key->seal(pass.header.index_nonce, pass.header_bytes, pass.plain_index);
            (*output)(sealed.data(), sealed.size());
        }
        pass.asset = 0;
        begin_asset();
    };
    while (size > 0) {
        switch (pass.stage) {
            case Pass::Stage::Head: {
                // Fed 10 bytes and then 10 more, the head takes 10, then 6, and leaves 4 for the
                // index.
                const std::size_t take = std::min(size, kHeadSize - pass.head_have);
                std::memcpy(pass.head.data() + pass.head_have, data, take);
                pass.head_have += take;
                data += take;
                size -= take;
                if (pass.head_have < kHeadSize) break;
                if (!std::equal(kMagic.begin(), kMagic.end(), pass.head.begin()))
                    throw ImageError("bundle image: not an image");
                pass.count = load_u32(pass.head.data() + 8);
                pass.index_size = load_u32(pass.head.data() + 12);
                // Checked before reserve, so a false size cannot ask for more than 64 MiB.
                if (pass.index_size > kMaxIndexSize || pass.count > pass.index_size / kMinIndexEntrySize)
                    throw ImageError("bundle image: the index is outside the format");
                pass.plain_index.reserve(pass.index_size);
                pass.stage = Pass::Stage::Index;
                // An image without assets may end with its head, and then no later byte would
                // bring it to Done.
                if (pass.index_size == 0) take_index();
                break;
            }
            case Pass::Stage::Index: {
                const std::size_t take = std::min<std::size_t>(size, pass.index_size - pass.plain_index.size());
                pass.plain_index.insert(pass.plain_index.end(), data, data + take);
                data += take;
                size -= take;
                if (pass.plain_index.size() == pass.index_size) take_index();
                break;
            }
            case Pass::Stage::Asset: {
                // Bounded by the input, the asset and the output buffer: a payload of 200000 bytes
                // given in one call goes through as three pieces of 65536 and one of 3392.
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>({size, pass.remaining, kPiece}));
                if (!pass.sealing) {
                    pass.mac->update({data, take});
                } else {
                    pass.stream->update({data, take}, pass.out.data());
                    (*output)(pass.out.data(), take);
                }
                data += take;
                size -= take;
                pass.remaining -= take;
                if (pass.remaining > 0) break;
                if (pass.sealing) {
                    // The tag follows the asset's last ciphertext byte and must go out before
                    // begin_asset replaces the stream.
                    auto tag = pass.stream->finish();
                    (*output)(tag.data(), tag.size());
                    pass.stream.reset();
                }
                ++pass.asset;
                begin_asset();
                break;
            }
            case Pass::Stage::Done:
                // Reached only with bytes left over; an exact image leaves the loop first.
                throw ImageError("bundle image: bytes after its last asset");
        }
    }
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> image, std::string_view key) {
    ImageSealer sealer(key);
    sealer.measure(image.data(), image.size());
    sealer.end_measure();
    std::vector<std::uint8_t> bundle;
    // The size is known only after end_measure, hence the reservation between the passes.
    bundle.reserve(static_cast<std::size_t>(sealer.bundle_size()));
    sealer.seal(image.data(), image.size(), [&bundle](const std::uint8_t* data, std::size_t size) {
        bundle.insert(bundle.end(), data, data + size);
    });
    sealer.end_seal();
    return bundle;
}

}  // namespace engine::bundle_image
