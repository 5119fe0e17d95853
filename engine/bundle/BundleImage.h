#pragma once
// The plain image of a bundle: what the bundle holds without its encryption, as one byte
// string that a delta patch can be made over (two sealed versions of a bundle differ in every
// byte, their images only where the content changed). Layout, little-endian:
//   magic "TVBIMAGE"   u32 asset count   u32 index size
//   the plain index (BundleFormat.h: kinds, name ends, data ends, names)
//   every asset's plain payload, in index order
// Sealing an image under the key it was opened with gives back the bundle byte for byte, as
// BundleWriter would write it: the salt, hence the per-bundle key and every sealed byte, is a
// function of the key and the content. Images never leave the device or the publisher's
// machine in the clear, and are never logged.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bundle/BundleCrypto.h"
#include "engine/bundle/BundleFormat.h"

namespace engine::bundle_image {

inline constexpr std::array<std::uint8_t, 8> kMagic = {'T', 'V', 'B', 'I', 'M', 'A', 'G', 'E'};
inline constexpr std::size_t kHeadSize = 16;

// Not a bundle under this key, not an image, or larger than allowed. The message names the
// file or the rule, never a key or the content.
struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whether the bytes begin as a bundle file does (its magic): a cheap test before opening.
bool looks_like_bundle(std::span<const std::uint8_t> first_bytes);

// The image of the bundle file at `path`, opened and authenticated under `key`; ImageError
// when it does not open, or when the image would exceed `max_bytes`.
std::vector<std::uint8_t> open(const std::string& path, std::string_view key, std::uint64_t max_bytes);

// Seals an image that arrives in pieces, in two passes over the same bytes: the first learns
// the bundle's salt (a keyed digest of all its content), the second writes the bundle. Memory:
// the image's index and one piece at a time. ImageError when the bytes are not an image (the
// same in either pass).
class ImageSealer {
public:
    using Output = std::function<void(const std::uint8_t* data, std::size_t size)>;
    explicit ImageSealer(std::string_view key);
    ~ImageSealer();
    ImageSealer(const ImageSealer&) = delete;
    ImageSealer& operator=(const ImageSealer&) = delete;

    // First pass.
    void measure(const std::uint8_t* data, std::size_t size);
    void end_measure();
    // Second pass: the same bytes again; the bundle goes to `output` as it is made.
    void seal(const std::uint8_t* data, std::size_t size, const Output& output);
    void end_seal();

    // The bundle file's size (known after the first pass).
    std::uint64_t bundle_size() const;

private:
    struct Pass;
    void begin_pass(bool sealing);
    void feed(const std::uint8_t* data, std::size_t size, const Output* output);
    void end_pass();

    std::string m_key;
    std::unique_ptr<Pass> m_pass;
    std::optional<BundleSalt> m_salt;
    std::uint64_t m_bundle_size = 0;
    int m_passes_done = 0;
};

// The bundle of a whole image (tools and tests).
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> image, std::string_view key);

}  // namespace engine::bundle_image
