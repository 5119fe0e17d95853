/*
 * Turns a patch frame into an encrypted container and back. Sealing fills in a fixed-size head,
 * derives the salt from that head and the frame, derives a cipher key from the salt, then appends
 * the frame as separately sealed chunks. Opening runs the other way: the constructor parses the
 * head, compares the sizes and derives the same key, and read_frame() decrypts chunk by chunk.
 * Both sides must agree on the offsets, the purpose string and the nonces, since the complete head
 * is authenticated with each chunk.
 */
#include "engine/patch/SealedPatch.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "engine/fs/Files.h"
#include "engine/patch/PatchApplier.h"

namespace engine::patch {

namespace {

// Goes into key derivation on both sides without its terminating NUL; changing it makes containers
// already sealed impossible to open.
constexpr char kKeyPurpose[] = "torva bundle patch key v1";
constexpr char kSaltLabel[] = "torva bundle patch salt v1";
constexpr std::uint16_t kFormat = 1;

// Lowest byte first: 65536 in 4 bytes becomes 00 00 01 00.
void put_le(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
// Each byte is widened before the shift, because an int could not be shifted by 32 or more for the
// upper half of an 8-byte field.
std::uint64_t load_le(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t(at[i]) << (8 * i);
    return value;
}

// Turns two digits into one byte, "a5" giving 10 * 16 + 5 = 165. Upper-case digits are refused. On
// false, part of the output may already be written, so the caller must drop it.
bool put_md5(std::uint8_t* out, const std::string& hex) {
    if (hex.size() != 32) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        int value = 0;
        for (char c : {hex[2 * i], hex[2 * i + 1]}) {
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        out[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}
std::string md5_text(const std::uint8_t* at) { return files::to_hex_lower({at, 16}); }

// Rounds up: 65536 bytes make one chunk, 65537 make two.
std::uint64_t chunks_of(std::uint64_t frame_size) { return (frame_size + kSealedChunk - 1) / kSealedChunk; }

// The chunk's index sits little-endian in bytes 4 to 11, the rest stays zero. Indices do not
// repeat within a container, so no nonce is used twice under its key, and a chunk moved to another
// place fails to open.
BundleNonce chunk_nonce(std::uint64_t chunk) {
    BundleNonce nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(chunk >> (8 * i));
    return nonce;
}

// HMAC-SHA256 under the bundle key over the head's fields (salt left zero) and the frame.
BundleSalt salt_of(std::string_view key, std::span<const std::uint8_t> head, std::span<const std::uint8_t> frame) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The context holds its own reference to the algorithm, so ours can go at once; freeing null
    // does nothing.
    EVP_MAC_free(mac);
    if (!ctx) throw PatchError("patch sealing: HMAC unavailable");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t out_size = 0;
    // The chain stops at the first failure, and the context is freed below before either outcome
    // is acted on. The head has a fixed length, so where it ends and the frame begins is
    // unambiguous.
    bool ok = EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
              EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(kSaltLabel), sizeof(kSaltLabel) - 1) == 1 &&
              EVP_MAC_update(ctx, head.data(), head.size()) == 1 &&
              EVP_MAC_update(ctx, frame.data(), frame.size()) == 1 &&
              EVP_MAC_final(ctx, out, &out_size, sizeof(out)) == 1;
    EVP_MAC_CTX_free(ctx);
    if (!ok || out_size < kBundleSaltSize) throw PatchError("patch sealing: HMAC failed");
    BundleSalt salt;
    std::copy(out, out + kBundleSaltSize, salt.begin());
    return salt;
}

}  // namespace

// Head, frame and one tag per chunk: a 65537-byte frame takes 96 + 65537 bytes and two tags.
std::uint64_t sealed_size(std::uint64_t frame_size) {
    return kSealedHeadSize + frame_size + chunks_of(frame_size) * kBundleTagSize;
}

std::vector<std::uint8_t> seal_patch(std::span<const std::uint8_t> frame, std::string_view key,
                                     const SealedPatchHead& head) {
    if (frame.empty()) throw std::invalid_argument("patch sealing: the frame is empty");
    if (key.empty()) throw std::invalid_argument("patch sealing: the key is empty");
    std::array<std::uint8_t, kSealedHeadSize> bytes{};
    std::copy(kSealedMagic.begin(), kSealedMagic.end(), bytes.begin());
    put_le(&bytes[8], kFormat, 2);
    put_le(&bytes[10], kSealedHeadSize, 2);
    put_le(&bytes[12], kSealedChunk, 4);
    if (!put_md5(&bytes[32], head.base_md5) || !put_md5(&bytes[48], head.result_md5) ||
        !put_md5(&bytes[80], head.image_md5))
        throw std::invalid_argument("patch sealing: a digest is not an MD5");
    put_le(&bytes[64], frame.size(), 8);
    put_le(&bytes[72], head.image_size, 8);
    // Must come after the other fields are written and while bytes 16 to 31 are still zero. The
    // chunks are then bound to the head with its salt in place.
    const BundleSalt salt = salt_of(key, bytes, frame);
    std::copy(salt.begin(), salt.end(), bytes.begin() + 16);
    auto derived = BundleCipherKey::derive(key, salt, std::string_view(kKeyPurpose, sizeof(kKeyPurpose) - 1));
    if (!derived) throw PatchError("patch sealing: key derivation failed");

    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    out.reserve(static_cast<std::size_t>(sealed_size(frame.size())));
    // A 65537-byte frame gives chunk 0 with 65536 bytes and chunk 1 with a single byte.
    for (std::uint64_t chunk = 0, at = 0; at < frame.size(); ++chunk, at += kSealedChunk) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kSealedChunk, frame.size() - at));
        auto sealed = derived->seal(chunk_nonce(chunk), bytes, frame.subspan(static_cast<std::size_t>(at), size));
        out.insert(out.end(), sealed.begin(), sealed.end());
    }
    return out;
}

// Keeps a reference to the source, which must outlive the reader.
SealedPatchReader::SealedPatchReader(ByteSource& source, std::string_view key, std::string label)
    : m_source(source), m_label(std::move(label)) {
    auto refuse = [this](const std::string& why) { return PatchError("sealed patch " + m_label + ": " + why); };
    if (source.size() < kSealedHeadSize || !source.read_at(0, m_head_bytes)) throw refuse("too short");
    const std::uint8_t* head = m_head_bytes.data();
    if (!std::equal(kSealedMagic.begin(), kSealedMagic.end(), head)) throw refuse("not a sealed patch");
    if (load_le(head + 8, 2) != kFormat || load_le(head + 10, 2) != kSealedHeadSize ||
        load_le(head + 12, 4) != kSealedChunk)
        throw refuse("another format");
    m_head.base_md5 = md5_text(head + 32);
    m_head.result_md5 = md5_text(head + 48);
    // Still an unverified number, so it is compared with the source's size before sealed_size()
    // uses it: a value near the 64-bit limit would wrap the sum there.
    m_head.frame_size = load_le(head + 64, 8);
    m_head.image_size = load_le(head + 72, 8);
    m_head.image_md5 = md5_text(head + 80);
    // Its size follows from the head: nothing missing, nothing after the last chunk.
    if (m_head.frame_size == 0 || m_head.frame_size > source.size() || sealed_size(m_head.frame_size) != source.size())
        throw refuse("its size does not match its head");
    BundleSalt salt;
    std::copy(head + 16, head + 32, salt.begin());
    // A wrong key is not noticed by comparing anything here; it shows when the first chunk is
    // opened.
    m_key = BundleCipherKey::derive(key, salt, std::string_view(kKeyPurpose, sizeof(kKeyPurpose) - 1));
    if (!m_key) throw refuse("no bundle key");
}

SealedPatchReader::~SealedPatchReader() = default;

// Decrypts in one reused buffer, so the pointer given to the callback is good only during that
// call. A later chunk can still fail after earlier ones were handed out: what was received is
// complete only once this returns.
void SealedPatchReader::read_frame(const std::function<void(const std::uint8_t* data, std::size_t size)>& piece) {
    std::vector<std::uint8_t> chunk(kSealedChunk);
    std::array<std::uint8_t, kBundleTagSize> tag{};
    std::uint64_t offset = kSealedHeadSize;
    for (std::uint64_t index = 0, at = 0; at < m_head.frame_size; ++index, at += kSealedChunk) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(kSealedChunk, m_head.frame_size - at));
        std::span<std::uint8_t> data(chunk.data(), size);
        if (!m_source.read_at(offset, data) || !m_source.read_at(offset + size, tag))
            throw PatchError("sealed patch " + m_label + ": cannot be read");
        if (!m_key->open_in_place(chunk_nonce(index), m_head_bytes, data, tag)) {
            // Nothing of a chunk that failed its tag may stay behind or reach the callback.
            OPENSSL_cleanse(chunk.data(), size);
            throw PatchError("sealed patch " + m_label + " fails authentication (wrong key, damaged or forged)");
        }
        piece(chunk.data(), size);
        // The offset also steps over the tag, while the loop's own position counts frame bytes
        // alone.
        offset += size + kBundleTagSize;
    }
    // The whole buffer, since a short last chunk leaves the previous one's tail behind it.
    OPENSSL_cleanse(chunk.data(), chunk.size());
}

}  // namespace engine::patch
