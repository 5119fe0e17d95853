// Bundle images and sealed patches on any bytes. The first byte chooses: even, the rest is a
// plain image that a bundle patch made, sealed back into a bundle; odd, the rest is a sealed
// patch opened under the deployment's key. Besides not crashing: an image that seals makes a
// bundle that opens under the key to the same image, and the sealer's two passes agree; a
// sealed patch yields nothing before its first chunk authenticates.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/bundle/BundleImage.h"
#include "engine/bundle/ByteSource.h"
#include "engine/patch/PatchApplier.h"
#include "engine/patch/SealedPatch.h"
#include "fuzz/FuzzSupport.h"

namespace {
constexpr char kKey[] = "kqtrBx47Hm803pe9";
std::string g_bundle;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto folder = std::filesystem::temp_directory_path() / ("torva-fuzz-image-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    g_bundle = (folder / "bundle").string();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(g_bundle).parent_path(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::vector<std::uint8_t> rest(data + 1, data + size);
    if (data[0] % 2 == 0) {
        std::vector<std::uint8_t> bundle;
        try {
            bundle = engine::bundle_image::seal(rest, kKey);
        } catch (const engine::bundle_image::ImageError&) {
            return 0;
        }
        std::ofstream(g_bundle, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bundle.data()), static_cast<std::streamsize>(bundle.size()));
        try {
            if (engine::bundle_image::open(g_bundle, kKey, bundle.size()) != rest)
                fuzz::broken("a sealed image does not open to itself");
        } catch (const engine::bundle_image::ImageError&) {
            fuzz::broken("a sealed image does not open under its key");
        }
        return 0;
    }
    engine::MemoryByteSource source(std::make_shared<const std::string>(rest.begin(), rest.end()));
    try {
        engine::patch::SealedPatchReader reader(source, kKey, "input");
        reader.read_frame(
            [](const std::uint8_t*, std::size_t) { fuzz::broken("a forged sealed patch yielded bytes"); });
    } catch (const engine::patch::PatchError&) {
    }
    return 0;
}
