#pragma once
// The publisher's half of delta patches: a zstd frame of the new file compressed with the old
// file as its referenced prefix, long-distance matching on, the window just large enough to
// reach back from the end of the new file to the start of the old one. The client applies it
// with engine::patch::PatchApplier; `zstd -d --patch-from=OLD` applies it as well.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/patch/PatchApplier.h"

namespace tools::patches {

struct PatchSettings {
    int level = 19;
    // Patches that would need a larger window are not made: the client refuses them.
    int window_log_max = engine::patch::kDefaultWindowLogMax;
};

// The window (log2 of its bytes) a patch from `old_size` to `new_size` bytes needs.
int window_log_for(std::uint64_t old_size, std::uint64_t new_size);

struct MadePatch {
    std::vector<std::uint8_t> bytes;
    int window_log = 0;
};

// Nothing when the patch would need a window beyond settings.window_log_max; PatchError when
// the compressor fails.
std::optional<MadePatch> make_patch(std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> new_bytes,
                                    const PatchSettings& settings = {});

// The bundle mode: a patch from the plain image of the bundle `old_bundle` to that of
// `new_bundle`, sealed under the bundle key (engine/patch/SealedPatch.h); its window is the
// images'. Nothing when that window is beyond the limit; bundle_image::ImageError when a file
// is not a bundle under `key`.
std::optional<MadePatch> make_bundle_patch(const std::string& old_bundle, const std::string& new_bundle,
                                           std::string_view key, const PatchSettings& settings = {});

}  // namespace tools::patches
