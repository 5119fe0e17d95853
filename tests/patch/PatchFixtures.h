#pragma once
// Bytes for patch tests: seeded random data, edits scattered through it, and a patch applied
// in pieces of a chosen size.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/fs/Files.h"
#include "engine/patch/PatchApplier.h"

namespace patch_tests {

using Bytes = std::vector<std::uint8_t>;

inline Bytes random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// `changes` runs of up to 64 new bytes overwritten at seeded places, and as many small insertions.
inline Bytes edited(Bytes bytes, int changes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    for (int i = 0; i < changes && !bytes.empty(); ++i) {
        std::size_t length = 1 + random() % 64;
        std::size_t at = random() % bytes.size();
        for (std::size_t k = 0; k < length && at + k < bytes.size(); ++k)
            bytes[at + k] = static_cast<std::uint8_t>(random());
        Bytes inserted(1 + random() % 16, static_cast<std::uint8_t>(random()));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(random() % bytes.size()), inserted.begin(),
                     inserted.end());
    }
    return bytes;
}

inline std::string md5_of(const Bytes& bytes) {
    return engine::files::to_hex_lower(engine::files::md5_bytes(bytes.data(), bytes.size()));
}

inline engine::patch::PatchExpectation expecting(const Bytes& result) {
    engine::patch::PatchExpectation expected;
    expected.result_size = static_cast<std::int64_t>(result.size());
    expected.result_md5 = md5_of(result);
    return expected;
}

// Applies `patch` to the base file in pieces of `piece` bytes; the result, or PatchError.
inline Bytes apply(const std::string& base_file, const Bytes& patch, engine::patch::PatchExpectation expected,
                   std::size_t piece = 4096, int window_log_max = engine::patch::kDefaultWindowLogMax) {
    Bytes result;
    engine::patch::PatchApplier applier(
        base_file, std::move(expected),
        [&](const std::uint8_t* data, std::size_t size) { result.insert(result.end(), data, data + size); },
        window_log_max);
    for (std::size_t at = 0; at < patch.size(); at += piece)
        applier.write(patch.data() + at, std::min(piece, patch.size() - at));
    applier.finish();
    return result;
}

}  // namespace patch_tests
