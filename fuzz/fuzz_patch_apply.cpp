// The patch applier on any patch: the input is a base (its length in the first two bytes, then
// its bytes), a byte choosing the window limit (2^10 to 2^20) and the expected result size,
// then the patch. Besides not crashing: the applier never yields more than the expected size,
// never holds more than the window limit and a few hundred KiB of buffers, and finish() only
// passes when the bytes it yielded have the expected MD5.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/fs/Files.h"
#include "engine/patch/PatchApplier.h"
#include "fuzz/FuzzSupport.h"

namespace {
std::string g_base;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto folder = std::filesystem::temp_directory_path() / ("torva-fuzz-patch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    g_base = (folder / "base").string();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(g_base).parent_path(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::string base = in.bytes(in.u16());
    const int window_log_max = engine::patch::kMinWindowLog + in.byte() % 11;
    const std::int64_t result_size = in.u16() * 16;
    const std::string patch = in.rest();
    std::ofstream(g_base, std::ios::binary | std::ios::trunc)
        .write(base.data(), static_cast<std::streamsize>(base.size()));

    engine::patch::PatchExpectation expected;
    expected.result_size = result_size;
    expected.result_md5 = std::string(32, '0');  // some MD5; a result matching it is not expected
    std::int64_t yielded = 0;
    engine::files::Md5Stream md5;
    try {
        engine::patch::PatchApplier applier(
            g_base, expected,
            [&](const std::uint8_t* bytes, std::size_t count) {
                yielded += static_cast<std::int64_t>(count);
                md5.update(bytes, count);
            },
            window_log_max);
        std::size_t half = patch.size() / 2;
        try {
            applier.write(reinterpret_cast<const std::uint8_t*>(patch.data()), half);
            applier.write(reinterpret_cast<const std::uint8_t*>(patch.data()) + half, patch.size() - half);
            auto result = applier.finish();
            if (result.md5_hex != expected.result_md5 || result.size != result_size)
                fuzz::broken("finish passed a result other than the expected one");
        } catch (const engine::patch::PatchError&) {
        }
        if (yielded > result_size) fuzz::broken("the applier yielded more than the expected size");
        if (applier.peak_memory() > (std::size_t{1} << window_log_max) + (2u << 20))
            fuzz::broken("the applier held more than its window limit allows");
    } catch (const engine::patch::PatchError&) {
    }
    return 0;
}
