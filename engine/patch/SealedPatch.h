#pragma once
// A delta patch sealed under the bundle key: the patch between two bundles' plain images
// (engine/bundle/BundleImage.h) would show what changed in their content, so it is served
// only in this authenticated container, which a client opens with the deployment's bundle key.
// Layout, little-endian:
//   head, 96 bytes, the associated data of every chunk:
//     0  magic "TVSPATCH"      8  u16 format (1)        10 u16 head size (96)
//     12 u32 chunk size (65536)                         16 salt[16]
//     32 base bundle MD5[16]   48 result bundle MD5[16]
//     64 u64 frame size        72 u64 result image size 80 result image MD5[16]
//   chunks: the frame (one zstd frame, image to image) in pieces of the chunk size, the last
//     one shorter, each AES-256-GCM ciphertext followed by its tag, under the nonce of its place
// The key is derived from the bundle key and the salt with a purpose of its own; the salt is a
// keyed digest of the head's fields and the frame, so the same patch is sealed to the same
// bytes (a published patch never changes) and two different frames never share a key. The
// head names both bundles, so a patch cannot be passed off as another one. The container's
// size follows from the head: a shortened, extended or reordered one is refused.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bundle/BundleCrypto.h"
#include "engine/bundle/ByteSource.h"

namespace engine::patch {

inline constexpr std::array<std::uint8_t, 8> kSealedMagic = {'T', 'V', 'S', 'P', 'A', 'T', 'C', 'H'};
inline constexpr std::size_t kSealedHeadSize = 96;
inline constexpr std::uint32_t kSealedChunk = 64 * 1024;

struct SealedPatchHead {
    std::string base_md5;    // of the base bundle file, 32 lower-case hex digits
    std::string result_md5;  // of the result bundle file
    std::uint64_t frame_size = 0;
    std::uint64_t image_size = 0;  // the result's plain image
    std::string image_md5;
};

// The container's size for a frame of `frame_size` bytes.
std::uint64_t sealed_size(std::uint64_t frame_size);

// Seals `frame` (std::invalid_argument for an empty frame, an empty key or a digest that is not
// an MD5).
std::vector<std::uint8_t> seal_patch(std::span<const std::uint8_t> frame, std::string_view key,
                                     const SealedPatchHead& head);

// Opens a sealed patch held by a byte source (a staged file, or memory).
class SealedPatchReader {
public:
    // Reads the head and checks the container's size against it; PatchError when it is not a
    // sealed patch of this format, its size differs, or the key derivation fails. The head is
    // authenticated only with the first chunk: trust nothing of it before read_frame().
    SealedPatchReader(ByteSource& source, std::string_view key, std::string label);
    ~SealedPatchReader();
    SealedPatchReader(const SealedPatchReader&) = delete;
    SealedPatchReader& operator=(const SealedPatchReader&) = delete;

    const SealedPatchHead& head() const { return m_head; }
    // Hands the frame out in order, each chunk only once its tag verified; PatchError when one
    // does not (a wrong key, a damaged or forged container) or cannot be read. May run again.
    void read_frame(const std::function<void(const std::uint8_t* data, std::size_t size)>& piece);

private:
    ByteSource& m_source;
    std::string m_label;
    SealedPatchHead m_head;
    std::array<std::uint8_t, kSealedHeadSize> m_head_bytes{};
    std::optional<BundleCipherKey> m_key;
};

}  // namespace engine::patch
