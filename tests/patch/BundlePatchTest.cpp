// Patches for bundles: made over the bundles' plain images, sealed under the bundle key, and
// applied by opening the base's image, patching it and sealing the result again, which must
// give the new bundle byte for byte.
#include <gtest/gtest.h>

#include "engine/bundle/BundleImage.h"
#include "engine/bundle/BundleWriter.h"
#include "engine/bundle/ByteSource.h"
#include "engine/fs/Sha256.h"
#include "engine/patch/BundlePatch.h"
#include "engine/patch/SealedPatch.h"
#include "support/TestPaths.h"
#include "tests/patch/PatchFixtures.h"
#include "tools/patches/PatchMaker.h"

namespace patch_tests {
namespace {

using engine::patch::PatchError;

constexpr char kKey[] = "kqtrBx47Hm803pe9";
// As long as the first key, so it is refused for its value and not for its length.
constexpr char kOtherKey[] = "Zq0trBx47Hm803p1";

// A bundle of a module of `module` bytes, a text and an empty asset, written below `dir`.
std::string bundle_file(const testing_support::TempDir& dir, const std::string& name, const Bytes& module,
                        const char* key = kKey) {
    // The assets' names and order are fixed, so two bundles from here differ in content only
    // through the module. The empty asset covers an entry of length zero.
    engine::BundleWriter writer;
    writer.add_text("game.dll", module);
    writer.add_text("Welcome", {'h', 'i'});
    writer.add_text("Empty", {});
    const std::string path = dir.str() + "/" + name;
    writer.write(path, key);
    return path;
}

std::shared_ptr<const std::string> as_text(const Bytes& bytes) {
    return std::make_shared<const std::string>(bytes.begin(), bytes.end());
}

// The base is identified by the size and MD5 of its sealed file, not of its plain image. The
// result is checked by size, MD5 and SHA-256, also over the sealed bytes.
engine::patch::PatchExpectation expecting_bundle(const std::string& base, const std::string& result) {
    const Bytes bytes = engine::files::read_bytes(result);
    auto expected = expecting(bytes);
    expected.base_size = engine::files::file_size(base);
    expected.base_md5 = engine::files::md5_file_hex(base);
    expected.result_sha256 = engine::files::sha256_hex(engine::files::sha256_bytes(bytes.data(), bytes.size()));
    return expected;
}

// Collects the output in memory. When the patch is refused the exception passes through and the
// bytes gathered so far are dropped, so a caller gets a whole bundle or none.
Bytes apply_bundle(const std::string& base, const Bytes& patch, const engine::patch::PatchExpectation& expected,
                   const char* key = kKey) {
    engine::MemoryByteSource source(as_text(patch));
    Bytes out;
    engine::patch::apply_bundle_patch(base, source, key, expected, [&out](const std::uint8_t* data, std::size_t size) {
        out.insert(out.end(), data, data + size);
    });
    return out;
}

TEST(BundleImage, SealsBackToTheSameBundleAndOpensOnlyUnderItsKey) {
    testing_support::TempDir dir;
    const std::string path = bundle_file(dir, "a.bundle", random_bytes(300000, 1));
    const Bytes bundle = engine::files::read_bytes(path);
    // The last argument limits the image's size: 1 << 20 is 1,048,576 bytes, enough for a module
    // of 300,000, while the limit of 1000 further down is refused.
    const Bytes image = engine::bundle_image::open(path, kKey, 1 << 20);
    EXPECT_LT(image.size(), bundle.size());
    EXPECT_EQ(engine::bundle_image::seal(image, kKey), bundle);
    // Sealed in pieces of any size, too.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4093}}) {
        // The sealer takes the whole image twice: measure over every piece, end_measure, then seal
        // over the same bytes in the same order, and end_seal. An odd size such as 4093 makes the
        // pieces' edges fall at shifting places against any power-of-two block.
        engine::bundle_image::ImageSealer sealer(kKey);
        for (std::size_t at = 0; at < image.size(); at += piece)
            sealer.measure(image.data() + at, std::min(piece, image.size() - at));
        sealer.end_measure();
        Bytes out;
        for (std::size_t at = 0; at < image.size(); at += piece)
            sealer.seal(
                image.data() + at, std::min(piece, image.size() - at),
                [&out](const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); });
        sealer.end_seal();
        EXPECT_EQ(out, bundle) << "pieces of " << piece;
    }

    EXPECT_THROW(engine::bundle_image::open(path, kOtherKey, 1 << 20), engine::bundle_image::ImageError);
    EXPECT_THROW(engine::bundle_image::open(path, kKey, 1000), engine::bundle_image::ImageError);
    // An image must end exactly where its contents do: one byte less or one zero byte more is
    // refused, not padded or ignored.
    Bytes cut(image.begin(), image.end() - 1), longer = image;
    longer.push_back(0);
    EXPECT_THROW(engine::bundle_image::seal(cut, kKey), engine::bundle_image::ImageError);
    EXPECT_THROW(engine::bundle_image::seal(longer, kKey), engine::bundle_image::ImageError);
}

TEST(BundlePatch, MakesTheNewBundleFromAPatchOfItsImage) {
    testing_support::TempDir dir;
    const Bytes module = random_bytes(400000, 2);
    // Six edits bring at most 6 * (64 + 16) = 480 new bytes, far below the 4000 allowed for the
    // patch. The insertions also shift what follows, so the patch must find matches at moved
    // offsets.
    const std::string v1 = bundle_file(dir, "v1", module), v2 = bundle_file(dir, "v2", edited(module, 6, 3));
    auto made = tools::patches::make_bundle_patch(v1, v2, kKey);
    // Must stop the test on failure, as the lines below dereference the result.
    ASSERT_TRUE(made);
    // Sealed bundles differ in every byte; their images only where the module changed.
    EXPECT_LT(made->bytes.size(), 4000u);
    const auto expected = expecting_bundle(v1, v2);
    EXPECT_EQ(apply_bundle(v1, made->bytes, expected), engine::files::read_bytes(v2));
    // The same inputs seal to the same bytes: a published patch never changes.
    EXPECT_EQ(tools::patches::make_bundle_patch(v1, v2, kKey)->bytes, made->bytes);
}

TEST(BundlePatch, RefusesWhatDoesNotMakeTheExpectedBundle) {
    testing_support::TempDir dir;
    const Bytes module = random_bytes(200000, 4);
    const std::string v1 = bundle_file(dir, "v1", module), v2 = bundle_file(dir, "v2", edited(module, 4, 5));
    // Edited from the same module with another seed, so it resembles v1 closely but is not the
    // base the patch was made from.
    const std::string other = bundle_file(dir, "other", edited(module, 4, 6));
    const Bytes patch = tools::patches::make_bundle_patch(v1, v2, kKey)->bytes;
    const auto expected = expecting_bundle(v1, v2);
    // Works on a copy and flips a single bit, leaving the good patch intact for the other rows.
    auto flipped = [&](std::size_t at) {
        Bytes copy = patch;
        copy[at] ^= 0x20;
        return copy;
    };
    struct Case {
        const char* name;
        std::string base;
        Bytes patch;
        engine::patch::PatchExpectation expected;
        const char* key;
    };
    // Changes one field in a copy of the valid expectation, so the rest still holds and the
    // refusal comes from that field.
    auto with = [&](auto change) {
        auto copy = expected;
        change(copy);
        return copy;
    };
    // Each row spoils one part of a combination that would otherwise apply. The last row's patch
    // is valid for the same two files, but was made over their sealed bytes and carries no seal.
    const std::vector<Case> cases = {
        {"another bundle key", v1, patch, expected, kOtherKey},
        {"a byte of a chunk changed", v1, flipped(patch.size() - 20), expected, kKey},
        {"a byte of the head changed", v1, flipped(70), expected, kKey},
        {"cut short", v1, Bytes(patch.begin(), patch.end() - 1), expected, kKey},
        {"made for another result", v1, patch, with([](auto& e) { e.result_md5 = std::string(32, '0'); }), kKey},
        {"another result SHA-256", v1, patch, with([](auto& e) { e.result_sha256 = std::string(64, '0'); }), kKey},
        {"another result size", v1, patch, with([](auto& e) { e.result_size += 1; }), kKey},
        {"another base", other, patch, with([&](auto& e) {
             // Here the expectation describes the wrong base correctly, so the size and MD5 checks
             // on the base pass and something later must refuse it. The next row corrects only the
             // size, leaving v1's MD5 to catch the difference.
             e.base_md5 = engine::files::md5_file_hex(other);
             e.base_size = engine::files::file_size(other);
         }),
         kKey},
        {"a base whose bytes changed", other, patch,
         with([&](auto& e) { e.base_size = engine::files::file_size(other); }), kKey},
        {"a plain patch, not a sealed one", v1,
         tools::patches::make_patch(engine::files::read_bytes(v1), engine::files::read_bytes(v2))->bytes, expected,
         kKey},
    };
    // Whatever the cause, a wrong key included, the caller sees the one type PatchError.
    for (const auto& c : cases) EXPECT_THROW(apply_bundle(c.base, c.patch, c.expected, c.key), PatchError) << c.name;
}

}  // namespace
}  // namespace patch_tests
