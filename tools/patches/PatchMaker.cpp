/*
 * Builds zstd patches that rebuild a new file from an old one. make_patch works on raw bytes: it
 * asks window_log_for for the window, declines if that exceeds the limit, and otherwise compresses
 * the new bytes against the old. make_bundle_patch opens two encrypted bundles, runs make_patch on
 * their plain images and seals the result under the bundle key, wiping the images afterwards. An
 * empty optional means that the window would be too large, while failures are thrown.
 */
#include "tools/patches/PatchMaker.h"

#include <zstd.h>

#include <openssl/crypto.h>

#include <memory>
#include <string>

#include "engine/bundle/BundleImage.h"
#include "engine/fs/Files.h"
#include "engine/patch/SealedPatch.h"

namespace tools::patches {

int window_log_for(std::uint64_t old_size, std::uint64_t new_size) {
    // A copy may reach from the last byte of the new file back to the first of the old one.
    std::uint64_t reach = old_size + new_size;
    // Starts at the smallest window allowed and doubles it until it covers reach. Old 1000000 and
    // new 1100000 bytes give a reach of 2100000: 2^21 is 2097152, just too small, so the result is
    // 22. The bound of 63 keeps the shift defined for 64 bits.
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
        if (ZSTD_isError(status))
            throw engine::patch::PatchError(std::string("patch encoder: ") + ZSTD_getErrorName(status));
    };
    check(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_compressionLevel, settings.level));
    check(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_windowLog, window_log));
    // Finds matches far back in the large window, which the ordinary search can miss; here the old
    // file is what lies far back.
    check(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_enableLongDistanceMatching, 1));
    check(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_checksumFlag, 1));
    check(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_contentSizeFlag, 1));
    // zstd keeps a reference to the prefix and does not copy it, so old_bytes must stay alive
    // until the compression ends. The prefix serves the next frame alone, and the decoder needs
    // the same bytes.
    check(ZSTD_CCtx_refPrefix(encoder.get(), old_bytes.data(), old_bytes.size()));

    MadePatch made;
    made.window_log = window_log;
    // With compressBound bytes of room a single call is sure to fit. The buffer is cut to the true
    // size once the status has been checked, since an error code is also returned as a size.
    made.bytes.resize(ZSTD_compressBound(new_bytes.size()));
    std::size_t size =
        ZSTD_compress2(encoder.get(), made.bytes.data(), made.bytes.size(), new_bytes.data(), new_bytes.size());
    check(size);
    made.bytes.resize(size);
    return made;
}

std::optional<MadePatch> make_bundle_patch(const std::string& old_bundle, const std::string& new_bundle,
                                           std::string_view key, const PatchSettings& settings) {
    // The images are never larger than their bundles: a bundle beyond the window gets none.
    const std::uint64_t limit = std::uint64_t{1} << settings.window_log_max;
    auto old_image = engine::bundle_image::open(old_bundle, key, limit);
    auto new_image = engine::bundle_image::open(new_bundle, key, limit);
    // OPENSSL_cleanse is not optimised away, as a plain memset just before the memory is freed may
    // be.
    auto wipe = [](std::vector<std::uint8_t>& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); };
    std::optional<MadePatch> made;
    try {
        made = make_patch(old_image, new_image, settings);
        if (made) {
            engine::patch::SealedPatchHead head;
            // The head names the encrypted bundles by their file MD5s, but gives the size and MD5
            // of the plain new image.
            head.base_md5 = engine::files::md5_file_hex(old_bundle);
            head.result_md5 = engine::files::md5_file_hex(new_bundle);
            head.image_size = new_image.size();
            head.image_md5 = engine::files::to_hex_lower(engine::files::md5_bytes(new_image.data(), new_image.size()));
            auto sealed = engine::patch::seal_patch(made->bytes, key, head);
            // The unsealed patch holds plain bundle contents, so it is wiped before the sealed
            // bytes replace its buffer.
            wipe(made->bytes);
            made->bytes = std::move(sealed);
        }
    } catch (...) {
        wipe(old_image);
        wipe(new_image);
        throw;
    }
    wipe(old_image);
    wipe(new_image);
    return made;
}

}  // namespace tools::patches
