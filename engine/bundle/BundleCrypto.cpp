/*
 * Derives bundle keys and salts and encrypts or decrypts bundle regions through OpenSSL's EVP
 * interface. BundleSaltMac turns the content into a BundleSalt, and BundleCipherKey::derive turns
 * the master key and such a salt into the key. seal, SealStream, open_in_place and SealedReader
 * all follow the same path: start binds key, nonce and associated data, update passes the text
 * through, and a final step produces or checks the tag. That order is fixed, since GCM takes
 * associated data before text. Failed encryption throws, while failed derivation and decryption
 * give an empty result or false.
 */
#include "engine/bundle/BundleCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace engine {

namespace {

constexpr char kKeyInfo[] = "torva bundle key v1";
constexpr std::size_t kBlock = 64 << 10;      // decrypted while it is in the cache
constexpr std::size_t kMapAtLeast = 4 << 20;  // below this a mapping costs more than it saves
// Must stay a power of two: the rounding masks in prepare_pages depend on it.
constexpr std::uintptr_t kHugePage = 2 << 20;
constexpr std::size_t kPopulateAtLeast = 256 << 10;

// Large plain buffers are backed by huge pages where the system allows it: faulting in 64 MiB
// of small pages costs more than decrypting it. A buffer of some size has its pages made in one
// call, as it is written whole anyway: here a page fault costs several microseconds, and the
// 1.7 MB game module took 430 of them.
void prepare_pages(void* data, std::size_t capacity) {
    // Both ranges are advisory, so the madvise results are ignored. The huge page request comes
    // first because pages that populating has already made would be small ones.
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    if (capacity >= kMapAtLeast) {
        // Start rounds up and end rounds down, so only whole huge pages inside the buffer are
        // named and neighbouring allocations are left alone. A 5 MiB buffer at 0x300000 gives
        // 0x400000 to 0x800000, two huge pages.
        auto begin = (at + kHugePage - 1) & ~(kHugePage - 1);
        auto end = (at + capacity) & ~(kHugePage - 1);
        if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    if (capacity < kPopulateAtLeast) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto begin = (at + page - 1) & ~(page - 1);
    auto end = (at + capacity) & ~(page - 1);
    // An older kernel refuses the request; the pages then come one fault at a time.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// Lets the early returns in start and its callers release the context without a call of their own.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const EVP_CIPHER* aes_256_gcm() {
    // Fetched once: an implicit fetch per call costs more than a small asset's decryption.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    // Null when the fetch failed, which start checks for; the static keeps that result for later
    // calls too.
    return cipher;
}

// Feeds `data` through Update in pieces that fit an int.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
    while (size > 0) {
        // EVP takes lengths as int, so 2.5 GiB goes through as two pieces of 1073741823 bytes and
        // one of 536870914. An empty input makes no call and succeeds.
        int piece = static_cast<int>(std::min<std::size_t>(size, INT_MAX / 2));
        int written = 0;
        int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, piece)
                         : EVP_DecryptUpdate(ctx, out, &written, in, piece);
        // GCM works as a stream cipher and holds nothing back, so any count other than the piece's
        // own is a failure. `out` may equal `in`, which open_in_place relies on.
        if (ok != 1 || written != piece) return false;
        out += piece;
        in += piece;
        size -= static_cast<std::size_t>(piece);
    }
    return true;
}

// Gives a context ready for text, or null on any failure. No nonce length is set because GCM's
// default of 12 bytes is kBundleNonceSize. A nonce must not be used twice for encryption under one
// key: GCM loses both secrecy and authenticity then.
CipherCtx start(bool encrypt, const std::uint8_t* key, const BundleNonce& nonce,
                std::span<const std::uint8_t> associated) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = aes_256_gcm();
    if (!ctx || !cipher) return nullptr;
    int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher, key, nonce.data(), nullptr)
                     : EVP_DecryptInit_ex2(ctx.get(), cipher, key, nonce.data(), nullptr);
    if (ok != 1) return nullptr;
    std::size_t done = 0;
    while (done < associated.size()) {
        int piece = static_cast<int>(std::min<std::size_t>(associated.size() - done, INT_MAX / 2));
        int written = 0;
        // A null output pointer tells EVP that these bytes are associated data: authenticated, but
        // neither encrypted nor output. They are not stored with the region, so the reading side
        // has to supply the same bytes again.
        ok = encrypt ? EVP_EncryptUpdate(ctx.get(), nullptr, &written, associated.data() + done, piece)
                     : EVP_DecryptUpdate(ctx.get(), nullptr, &written, associated.data() + done, piece);
        if (ok != 1) return nullptr;
        done += static_cast<std::size_t>(piece);
    }
    return ctx;
}

bool finish_decrypt(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t, kBundleTagSize> tag) {
    // The ctrl call takes a non-const pointer, hence the copy of the tag.
    std::array<std::uint8_t, kBundleTagSize> copy;
    std::copy(tag.begin(), tag.end(), copy.begin());
    // The expected tag must be set before the final call, whose return value is the verdict on the
    // ciphertext and associated data together. GCM writes no bytes there; `tail` only satisfies
    // the signature.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(copy.size()), copy.data()) != 1) return false;
    std::uint8_t tail[16];
    int written = 0;
    return EVP_DecryptFinal_ex(ctx, tail, &written) == 1;
}

}  // namespace

std::optional<BundleCipherKey> BundleCipherKey::derive(std::string_view master_key, const BundleSalt& salt) {
    // The array's terminating zero is left out, so the purpose is 19 bytes and equals the same
    // text passed as a string_view.
    return derive(master_key, salt, std::string_view(kKeyInfo, sizeof(kKeyInfo) - 1));
}

std::optional<BundleCipherKey> BundleCipherKey::derive(std::string_view master_key, const BundleSalt& salt,
                                                       std::string_view purpose) {
    if (master_key.empty()) return std::nullopt;
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);  // fetched once, as the cipher
    if (!kdf) return std::nullopt;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    if (!ctx) return std::nullopt;
    char digest[] = "SHA256";
    // The parameters hold pointers, not copies, so the digest name, key, salt and purpose must
    // live until EVP_KDF_derive returns. The casts only fit the non-const constructors; the
    // derivation reads these buffers. Size 0 for the digest means the string's length is measured.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(master_key.data()), master_key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(purpose.data()), purpose.size()),
        OSSL_PARAM_construct_end(),
    };
    BundleCipherKey key;
    bool ok = EVP_KDF_derive(ctx, key.m_bytes.data(), key.m_bytes.size(), params) == 1;
    // Freed before the result is looked at, so success and failure share one release.
    EVP_KDF_CTX_free(ctx);
    if (!ok) return std::nullopt;
    // The key is copied into the optional, and the destructor wipes this local one.
    return key;
}

// OPENSSL_cleanse rather than memset, since a compiler may drop a plain write to an object that is
// about to die.
BundleCipherKey::~BundleCipherKey() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

std::vector<std::uint8_t> BundleCipherKey::seal(const BundleNonce& nonce, std::span<const std::uint8_t> associated,
                                                std::span<const std::uint8_t> plain) const {
    // Sized once for both parts: 100 plain bytes give 116, with the tag starting at byte 100.
    std::vector<std::uint8_t> out(plain.size() + kBundleTagSize);
    auto ctx = start(true, m_bytes.data(), nonce, associated);
    if (!ctx || !update(ctx.get(), true, out.data(), plain.data(), plain.size()))
        throw std::runtime_error("bundle encryption failed");
    int written = 0;
    std::uint8_t tail[16];
    // The tag exists only after the final call, so the order of these two conditions matters.
    if (EVP_EncryptFinal_ex(ctx.get(), tail, &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kBundleTagSize), out.data() + plain.size()) != 1)
        throw std::runtime_error("bundle encryption failed");
    return out;
}

bool BundleCipherKey::open_in_place(const BundleNonce& nonce, std::span<const std::uint8_t> associated,
                                    std::span<std::uint8_t> data,
                                    std::span<const std::uint8_t, kBundleTagSize> tag) const {
    auto ctx = start(false, m_bytes.data(), nonce, associated);
    // The text is overwritten before the tag is checked, so after false the buffer holds
    // unverified bytes that must not be used.
    if (!ctx || !update(ctx.get(), false, data.data(), data.data(), data.size())) return false;
    return finish_decrypt(ctx.get(), tag);
}

SealStream::SealStream(const BundleCipherKey& key, const BundleNonce& nonce, std::span<const std::uint8_t> associated)
    : m_context(start(true, key.m_bytes.data(), nonce, associated).release()) {
    if (!m_context) throw std::runtime_error("bundle encryption failed");
}

SealStream::~SealStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(m_context)); }

void SealStream::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
    // The qualification is needed: inside the class the plain name finds the member, not the
    // helper above.
    if (!engine::update(static_cast<EVP_CIPHER_CTX*>(m_context), true, out, in.data(), in.size()))
        throw std::runtime_error("bundle encryption failed");
}

// Ends the region: call it once, after the last update.
std::array<std::uint8_t, kBundleTagSize> SealStream::finish() {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(m_context);
    std::array<std::uint8_t, kBundleTagSize> tag{};
    std::uint8_t tail[16];
    int written = 0;
    if (EVP_EncryptFinal_ex(ctx, tail, &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(tag.size()), tag.data()) != 1)
        throw std::runtime_error("bundle encryption failed");
    return tag;
}

namespace {
// Fed to the MAC ahead of the assets; a different label gives the same content a different salt.
constexpr char kSaltLabel[] = "torva bundle salt v1";

void put_le(std::uint8_t* out, std::uint64_t value) {
    // Fixed low-byte-first order keeps the salt the same on every machine: 258 becomes 02 01 and
    // six zeros.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
}  // namespace

BundleSaltMac::BundleSaltMac(std::string_view master_key) {
    if (master_key.empty()) throw std::runtime_error("bundle: the key is empty");
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    if (!ctx) throw std::runtime_error("bundle: HMAC unavailable");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(master_key.data()), master_key.size(), params) != 1 ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(kSaltLabel), sizeof(kSaltLabel) - 1) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        EVP_MAC_CTX_free(ctx);
        throw std::runtime_error("bundle: HMAC failed");
    }
    m_context = ctx;
}

BundleSaltMac::~BundleSaltMac() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(m_context)); }

void BundleSaltMac::begin_asset(std::uint8_t kind, std::string_view name, std::uint64_t payload_size) {
    // Both lengths go into the MAC so that neighbouring fields cannot be split another way: name
    // "ab" with payload "c" differs from "a" with "bc". `payload_size` must equal the total later
    // given to update, which is not checked here.
    std::uint8_t head[1 + 8];
    head[0] = kind;
    put_le(head + 1, name.size());
    std::uint8_t size[8];
    put_le(size, payload_size);
    auto* ctx = static_cast<EVP_MAC_CTX*>(m_context);
    if (EVP_MAC_update(ctx, head, sizeof head) != 1 ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(name.data()), name.size()) != 1 ||
        EVP_MAC_update(ctx, size, sizeof size) != 1)
        throw std::runtime_error("bundle: HMAC failed");
}

void BundleSaltMac::update(std::span<const std::uint8_t> payload) {
    if (EVP_MAC_update(static_cast<EVP_MAC_CTX*>(m_context), payload.data(), payload.size()) != 1)
        throw std::runtime_error("bundle: HMAC failed");
}

BundleSalt BundleSaltMac::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t out_size = 0;
    if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(m_context), out, &out_size, sizeof(out)) != 1 ||
        out_size < kBundleSaltSize)
        throw std::runtime_error("bundle: HMAC failed");
    BundleSalt salt;
    // HMAC-SHA256 gives 32 bytes; the first 16 become the salt.
    std::copy(out, out + kBundleSaltSize, salt.begin());
    return salt;
}

std::optional<std::vector<std::uint8_t>> SealedReader::read(std::uint64_t offset, std::uint64_t plain_size,
                                                            const BundleNonce& nonce,
                                                            std::span<const std::uint8_t> associated) {
    std::uint64_t total = m_source.size();
    // Each subtraction is covered by the test before it, so none can wrap. With 1000 bytes in the
    // source and offset 900, a plain size of 84 leaves exactly the 16 tag bytes, while 85 leaves
    // 15 and is refused.
    if (offset > total || plain_size > total - offset || kBundleTagSize > total - offset - plain_size)
        return std::nullopt;
    auto ctx = start(false, m_key.m_bytes.data(), nonce, associated);
    if (!ctx) return std::nullopt;

    // Plain bytes go through a small block that stays in the cache and are appended to memory
    // that was never zero-filled; a large ciphertext is decrypted straight from a mapping.
    const std::size_t size = static_cast<std::size_t>(plain_size);
    std::vector<std::uint8_t> plain;
    // Reserving the whole size means the inserts below never reallocate: the prepared pages are
    // the ones written, and no stray copy of the plain text is left behind.
    plain.reserve(size);
    prepare_pages(plain.data(), plain.capacity());
    // A null mapping is no error: the loop then reads through read_at, as it does for smaller
    // regions.
    std::unique_ptr<MappedBytes> mapped = size >= kMapAtLeast ? m_source.map(offset, plain_size) : nullptr;
    std::array<std::uint8_t, kBlock> block;
    auto fail = [&plain]() -> std::optional<std::vector<std::uint8_t>> {
        // Unauthenticated plain text never leaves this reader.
        if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    };
    for (std::size_t done = 0; done < size;) {
        // 150000 bytes go through as 65536, 65536 and 18928.
        std::size_t piece = std::min(kBlock, size - done);
        const std::uint8_t* cipher = block.data();
        if (mapped) {
            cipher = mapped->bytes().data() + done;
        } else if (!m_source.read_at(offset + done, std::span<std::uint8_t>(block.data(), piece))) {
            return fail();
        }
        // Without a mapping, input and output are the same block, decrypted in place.
        if (!update(ctx.get(), false, block.data(), cipher, piece)) return fail();
        plain.insert(plain.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(piece));
        done += piece;
    }
    mapped.reset();
    std::array<std::uint8_t, kBundleTagSize> tag;
    // The tag lies directly behind the ciphertext. Only its check makes the collected bytes fit to
    // return, so every path before this one ends in fail.
    if (!m_source.read_at(offset + plain_size, tag) || !finish_decrypt(ctx.get(), tag)) return fail();
    return plain;
}

}  // namespace engine
