#include "engine/patch/BundlePatch.h"

#include <openssl/crypto.h>

#include <vector>

#include "engine/bundle/BundleImage.h"
#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/fs/Sha256.h"
#include "engine/patch/SealedPatch.h"

namespace engine::patch {

namespace {

constexpr std::size_t kPiece = 256 * 1024;

// The base image, wiped when it goes.
struct Image {
    std::vector<std::uint8_t> bytes;
    ~Image() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

}  // namespace

PatchApplier::Result apply_from(PatchApplier& applier, ByteSource& patch) {
    std::vector<std::uint8_t> piece(kPiece);
    const std::uint64_t size = patch.size();
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
        if (!patch.read_at(at, std::span<std::uint8_t>(piece.data(), take)))
            throw PatchError("the patch cannot be read at byte " + std::to_string(at));
        applier.write(piece.data(), take);
        at += take;
    }
    return applier.finish();
}

PatchApplier::Result apply_bundle_patch(const std::string& base_bundle, ByteSource& sealed_patch, std::string_view key,
                                        const PatchExpectation& expected, const PatchApplier::Output& output,
                                        int window_log_max) {
    if (window_log_max < kMinWindowLog || window_log_max > kMaxWindowLog)
        throw std::invalid_argument("patch window limit out of range");
    SealedPatchReader patch(sealed_patch, key, "for " + base_bundle);
    const SealedPatchHead& head = patch.head();
    if ((!expected.base_md5.empty() && head.base_md5 != expected.base_md5) || head.result_md5 != expected.result_md5)
        throw PatchError("sealed patch for " + base_bundle + " is made for other bundles");
    if (expected.base_size >= 0 && files::file_size(base_bundle) != expected.base_size)
        throw PatchError("patch base " + base_bundle + " is not the size the patch is for");
    if (!expected.base_md5.empty() && files::md5_file_hex(base_bundle) != expected.base_md5)
        throw PatchError("patch base " + base_bundle + " is not the base the patch was made for (its MD5 differs)");

    Image base;
    try {
        base.bytes = bundle_image::open(base_bundle, key, std::uint64_t{1} << window_log_max);
        PatchExpectation image;
        image.result_size = static_cast<std::int64_t>(head.image_size);
        image.result_md5 = head.image_md5;
        bundle_image::ImageSealer sealer(key);
        {
            PatchApplier measuring(
                base.bytes, base_bundle, image,
                [&sealer](const std::uint8_t* data, std::size_t size) { sealer.measure(data, size); }, window_log_max);
            patch.read_frame([&measuring](const std::uint8_t* data, std::size_t size) { measuring.write(data, size); });
            measuring.finish();
            sealer.end_measure();
        }
        if (static_cast<std::int64_t>(sealer.bundle_size()) != expected.result_size)
            throw PatchError("patch for " + base_bundle + " makes a bundle of " + std::to_string(sealer.bundle_size()) +
                             " bytes, not the expected " + std::to_string(expected.result_size));

        files::Md5Stream md5;
        std::unique_ptr<files::Sha256Stream> sha256;
        if (!expected.result_sha256.empty()) sha256 = std::make_unique<files::Sha256Stream>();
        auto sealed = [&](const std::uint8_t* data, std::size_t size) {
            md5.update(data, size);
            if (sha256) sha256->update(data, size);
            output(data, size);
        };
        PatchApplier sealing(
            base.bytes, base_bundle, image,
            [&](const std::uint8_t* data, std::size_t size) { sealer.seal(data, size, sealed); }, window_log_max);
        patch.read_frame([&sealing](const std::uint8_t* data, std::size_t size) { sealing.write(data, size); });
        sealing.finish();
        sealer.end_seal();

        PatchApplier::Result result;
        result.size = static_cast<std::int64_t>(sealer.bundle_size());
        result.md5_hex = md5.finish_hex();
        if (sha256) result.sha256_hex = files::sha256_hex(sha256->finish());
        if (result.md5_hex != expected.result_md5)
            throw PatchError("patch for " + base_bundle + " made a bundle whose MD5 is not the expected one");
        if (sha256 && result.sha256_hex != expected.result_sha256)
            throw PatchError("patch for " + base_bundle + " made a bundle whose SHA-256 is not the expected one");
        return result;
    } catch (const bundle_image::ImageError& error) {
        throw PatchError(std::string("patch for ") + base_bundle + ": " + error.what());
    } catch (const IoError& error) {
        throw PatchError(std::string("patch for ") + base_bundle + ": " + error.what());
    }
}

}  // namespace engine::patch
