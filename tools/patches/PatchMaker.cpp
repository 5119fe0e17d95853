#include "tools/patches/PatchMaker.h"

#include <zstd.h>

#include <memory>
#include <string>

namespace tools::patches {

int window_log_for(std::uint64_t old_size, std::uint64_t new_size) {
    // A copy may reach from the last byte of the new file back to the first of the old one.
    std::uint64_t reach = old_size + new_size;
    int log = engine::patch::kMinWindowLog;
    while (log < 63 && (std::uint64_t{1} << log) < reach) ++log;
    return log;
}

std::optional<MadePatch> make_patch(std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> new_bytes,
                                    const PatchSettings& settings) {
    int window_log = window_log_for(old_bytes.size(), new_bytes.size());
    if (window_log > settings.window_log_max) return std::nullopt;

    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> encoder(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!encoder) throw engine::patch::PatchError("patch encoder unavailable");
    auto check = [](std::size_t status) {
        if (ZSTD_isError(status)) throw engine::patch::PatchError(std::string("patch encoder: ") + ZSTD_getErrorName(status));
    };
    check(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_compressionLevel, settings.level));
    check(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_windowLog, window_log));
    check(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_enableLongDistanceMatching, 1));
    check(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_checksumFlag, 1));
    check(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_contentSizeFlag, 1));
    check(ZSTD_CCtx_refPrefix(encoder.get(), old_bytes.data(), old_bytes.size()));

    MadePatch made;
    made.window_log = window_log;
    made.bytes.resize(ZSTD_compressBound(new_bytes.size()));
    std::size_t size =
        ZSTD_compress2(encoder.get(), made.bytes.data(), made.bytes.size(), new_bytes.data(), new_bytes.size());
    check(size);
    made.bytes.resize(size);
    return made;
}

}  // namespace tools::patches
