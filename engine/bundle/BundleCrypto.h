#pragma once
// Bundle encryption: AES-256-GCM under a per-bundle key derived with HKDF-SHA256 from the
// process-wide bundle key and the bundle's salt. Each sealed region (the index, every asset)
// has its own nonce and associated data, and is stored as ciphertext followed by the 16-byte tag.
// SealedReader wraps a byte source: callers get plain bytes or nothing, never a key.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bundle/ByteSource.h"

namespace engine {

inline constexpr std::size_t kBundleSaltSize = 16;
inline constexpr std::size_t kBundleNonceSize = 12;
inline constexpr std::size_t kBundleTagSize = 16;

using BundleSalt = std::array<std::uint8_t, kBundleSaltSize>;
using BundleNonce = std::array<std::uint8_t, kBundleNonceSize>;

// A derived 256-bit key, wiped from memory when it goes away.
class BundleCipherKey {
public:
    // Derives the bundle's key; nothing when the master key is empty or the derivation fails.
    static std::optional<BundleCipherKey> derive(std::string_view master_key, const BundleSalt& salt);
    // The same for another use of the master key: `purpose` keeps the keys of different uses
    // apart even under one salt.
    static std::optional<BundleCipherKey> derive(std::string_view master_key, const BundleSalt& salt,
                                                 std::string_view purpose);
    BundleCipherKey(const BundleCipherKey& other) = default;
    BundleCipherKey& operator=(const BundleCipherKey& other) = default;
    ~BundleCipherKey();

    // Ciphertext followed by the tag.
    std::vector<std::uint8_t> seal(const BundleNonce& nonce, std::span<const std::uint8_t> associated,
                                   std::span<const std::uint8_t> plain) const;
    // Decrypts `data` (ciphertext, without its tag) in place; false when the tag does not verify.
    bool open_in_place(const BundleNonce& nonce, std::span<const std::uint8_t> associated, std::span<std::uint8_t> data,
                       std::span<const std::uint8_t, kBundleTagSize> tag) const;

private:
    BundleCipherKey() = default;
    friend class SealedReader;
    friend class SealStream;
    std::array<std::uint8_t, 32> m_bytes{};
};

// One region sealed in pieces (an asset written while it is being made): ciphertext out for
// every piece in, the tag at the end. The output equals BundleCipherKey::seal over the whole.
class SealStream {
public:
    // std::runtime_error when the cipher cannot be set up.
    SealStream(const BundleCipherKey& key, const BundleNonce& nonce, std::span<const std::uint8_t> associated);
    ~SealStream();
    SealStream(const SealStream&) = delete;
    SealStream& operator=(const SealStream&) = delete;
    // `out` takes as many bytes as `in` has.
    void update(std::span<const std::uint8_t> in, std::uint8_t* out);
    std::array<std::uint8_t, kBundleTagSize> finish();

private:
    void* m_context;
};

// The salt of a bundle: HMAC-SHA256 under the master key over every asset's kind, name and
// plain payload, in the bundle's order, cut to 16 bytes. It is a function of the content, so an
// unchanged bundle is rebuilt byte for byte while a changed one gets a fresh per-bundle key.
class BundleSaltMac {
public:
    // std::runtime_error when the MAC cannot be set up (or the key is empty).
    explicit BundleSaltMac(std::string_view master_key);
    ~BundleSaltMac();
    BundleSaltMac(const BundleSaltMac&) = delete;
    BundleSaltMac& operator=(const BundleSaltMac&) = delete;
    // Each asset: its head, then its payload in any number of pieces.
    void begin_asset(std::uint8_t kind, std::string_view name, std::uint64_t payload_size);
    void update(std::span<const std::uint8_t> payload);
    BundleSalt finish();

private:
    void* m_context;
};

class SealedReader {
public:
    SealedReader(ByteSource& source, BundleCipherKey key) : m_source(source), m_key(std::move(key)) {}

    // The `plain_size` plain bytes sealed at `offset`; nothing when they are not all in the
    // source or fail authentication. Reads and decrypts in blocks, so a large asset is decrypted
    // while it is still in the cache.
    std::optional<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t plain_size,
                                                  const BundleNonce& nonce, std::span<const std::uint8_t> associated);

private:
    ByteSource& m_source;
    BundleCipherKey m_key;
};

}  // namespace engine
