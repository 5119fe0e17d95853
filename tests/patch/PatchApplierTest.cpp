// Delta patches: made by the publisher's maker, applied by the client's streaming applier, and
// refused whole whenever the bytes they make could be anything but the expected ones.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>

#include "support/TestPaths.h"
#include "tests/patch/PatchFixtures.h"
#include "tools/patches/PatchMaker.h"

namespace patch_tests {
namespace {

using engine::patch::PatchApplier;
using engine::patch::PatchError;
using tools::patches::make_patch;

std::string write_file(const testing_support::TempDir& dir, const std::string& name, const Bytes& bytes) {
    std::string path = dir.str() + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a reader.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The maker may return no patch, depending on its settings. Throwing here fails the test at once
// instead of dereferencing an empty result.
Bytes patch_of(const Bytes& old_bytes, const Bytes& new_bytes, tools::patches::PatchSettings settings = {}) {
    auto made = make_patch(old_bytes, new_bytes, settings);
    if (!made) throw std::runtime_error("no patch made");
    return made->bytes;
}

TEST(PatchApplier, RoundTripsInAnyPieceSize) {
    const Bytes big = random_bytes(600 * 1024, 1);
    struct Case {
        const char* name;
        Bytes old_bytes;
        Bytes new_bytes;
    };
    const std::vector<Case> cases = {
        {"scattered edits", big, edited(big, 40, 2)},
        {"from an empty base", {}, random_bytes(5000, 3)},
        {"to an empty file", random_bytes(5000, 4), {}},
        {"a moved half", big,
         [&] {
             // Swaps the two halves of 300 KiB each. All the bytes exist in the base but at far
             // offsets, so a small patch is possible only if matches can reach across the whole
             // base.
             Bytes moved(big.begin() + 300 * 1024, big.end());
             moved.insert(moved.end(), big.begin(), big.begin() + 300 * 1024);
             return moved;
         }()},
    };
    for (const auto& c : cases) {
        testing_support::TempDir dir;
        std::string base = write_file(dir, "base", c.old_bytes);
        Bytes patch = patch_of(c.old_bytes, c.new_bytes);
        // Only the cases with the large base can promise a small patch. Random bytes made from an
        // empty base don't compress, and for an empty result the bound would be 0.
        if (c.old_bytes.size() > 100000) {
            EXPECT_LT(patch.size(), c.new_bytes.size() / 10) << c.name;
        }
        // One byte at a time splits every header and block, 777 cuts at uneven places, and a size
        // beyond the patch's own hands it over in a single write.
        for (std::size_t piece : {std::size_t{1}, std::size_t{777}, patch.size() + 1}) {
            auto expected = expecting(c.new_bytes);
            // expecting() fills in only the result, so the base's size and MD5 are added here to
            // show that correct ones are accepted.
            expected.base_size = static_cast<std::int64_t>(c.old_bytes.size());
            expected.base_md5 = md5_of(c.old_bytes);
            EXPECT_EQ(apply(base, patch, expected, piece), c.new_bytes) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(PatchApplier, ComputesTheResultsDigestsAndStartsOverOnRestart) {
    testing_support::TempDir dir;
    Bytes old_bytes = random_bytes(100000, 5), new_bytes = edited(old_bytes, 10, 6);
    std::string base = write_file(dir, "base", old_bytes);
    Bytes patch = patch_of(old_bytes, new_bytes);
    auto expected = expecting(new_bytes);
    // Computed with OpenSSL directly, so the applier's SHA-256 is compared with an independent
    // value.
    expected.result_sha256 = [&] {
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_Digest(new_bytes.data(), new_bytes.size(), digest, &length, EVP_sha256(), nullptr);
        return engine::files::to_hex_lower(std::vector<std::uint8_t>(digest, digest + length));
    }();
    Bytes out;
    PatchApplier applier(base, expected,
                         [&](const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); });
    // Stops halfway, so that decoder and digests hold partial state which restart() must discard;
    // anything left over would spoil the second run.
    applier.write(patch.data(), patch.size() / 2);
    applier.restart();
    // Bytes already passed to the sink are the caller's, and restart() can't take them back.
    // Whoever restarts must empty the output too.
    out.clear();
    applier.write(patch.data(), patch.size());
    auto result = applier.finish();
    EXPECT_EQ(out, new_bytes);
    EXPECT_EQ(result.size, static_cast<std::int64_t>(new_bytes.size()));
    EXPECT_EQ(result.md5_hex, expected.result_md5);
    EXPECT_EQ(result.sha256_hex, expected.result_sha256);
}

TEST(PatchApplier, RefusesEveryPatchThatCannotMakeTheExpectedBytes) {
    testing_support::TempDir dir;
    Bytes old_bytes = random_bytes(200000, 7), new_bytes = edited(old_bytes, 20, 8);
    Bytes other_base = edited(old_bytes, 20, 9);
    // Each edit inserts at least one byte, so the edited copy is longer than the base. Cutting it
    // to the same size means that a size check can't tell the two apart.
    other_base.resize(old_bytes.size());
    std::string base = write_file(dir, "base", old_bytes);
    std::string other = write_file(dir, "other", other_base);
    Bytes patch = patch_of(old_bytes, new_bytes);

    struct Case {
        const char* name;
        std::string base_file;
        Bytes patch;
        // Adjusts a fresh, valid expectation for the row. Base size and MD5 are unset until a row
        // sets them, which is how the same wrong base is tried with and without its MD5 check.
        std::function<void(engine::patch::PatchExpectation&)> expect;
        std::string message;
    };
    auto corrupted = patch;
    corrupted[corrupted.size() / 2] ^= 0x55;
    auto truncated = Bytes(patch.begin(), patch.end() - 5);
    auto trailing = patch;
    trailing.push_back(0);
    auto none = [](engine::patch::PatchExpectation&) {};
    // The text tied to each row shows that the refusal has the intended cause; without it a row
    // could pass because some other check fired first.
    const std::vector<Case> cases = {
        {"corrupted", base, corrupted, none, "patch for " + base},
        {"cut short", base, truncated, none, "ends before its last block"},
        {"bytes after its end", base, trailing, none, "bytes after its end"},
        {"another base, same size", other, patch, none, "patch for " + other},
        {"another base, its MD5 checked", other, patch, [&](auto& e) { e.base_md5 = md5_of(old_bytes); },
         "is not the base"},
        {"another base size", base, patch, [&](auto& e) { e.base_size = 5; }, "the patch is for 5"},
        {"a base that is missing", dir.str() + "/missing", patch, none, "No such file"},
        {"another result MD5", base, patch, [&](auto& e) { e.result_md5 = md5_of(old_bytes); },
         "MD5 is not the expected"},
        {"another result SHA-256", base, patch, [&](auto& e) { e.result_sha256 = std::string(64, 'a'); },
         "SHA-256 is not"},
        {"a smaller result", base, patch, [&](auto& e) { e.result_size -= 1; }, "more than the expected"},
        {"a larger result", base, patch, [&](auto& e) { e.result_size += 1; }, "not the expected"},
    };
    for (const auto& c : cases) {
        auto expected = expecting(new_bytes);
        c.expect(expected);
        // A plain try is used because the message is inspected as well as the type. The missing
        // base belongs here too: a file that can't be opened must also surface as PatchError.
        try {
            apply(c.base_file, c.patch, expected);
            ADD_FAILURE() << c.name << ": applied";
        } catch (const PatchError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
        }
    }
}

TEST(PatchApplier, RefusesAWindowBeyondItsLimitBeforeAllocatingIt) {
    testing_support::TempDir dir;
    Bytes old_bytes = random_bytes(300000, 10), new_bytes = edited(old_bytes, 5, 11);
    std::string base = write_file(dir, "base", old_bytes);
    Bytes patch = patch_of(old_bytes, new_bytes);
    // The frame holds the whole result, so its window is the result's size: 2^19 is enough.
    EXPECT_NO_THROW(apply(base, patch, expecting(new_bytes), 4096, 19));
    // 2^18 is 262,144, less than the result's 300,000 and more bytes, while 2^19 is 524,288 and
    // holds them.
    EXPECT_THROW(apply(base, patch, expecting(new_bytes), 4096, 18), PatchError);
    EXPECT_FALSE(make_patch(old_bytes, new_bytes, {19, 19}));  // the maker never writes one

    // A hostile frame: a header that claims a 16 MiB window (no content size), then one raw
    // block of 100 bytes.
    Bytes text(100, 'x');
    Bytes hostile = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 14 << 3};
    // The length sits above three low bits, and the lowest marks the last block: 100 * 8 + 1 =
    // 801, or 0x321. It is written low byte first as 0x21, 0x03, 0x00.
    const std::uint32_t block = (100 << 3) | 1;  // raw, last
    hostile.insert(hostile.end(), {static_cast<std::uint8_t>(block), static_cast<std::uint8_t>(block >> 8),
                                   static_cast<std::uint8_t>(block >> 16)});
    hostile.insert(hostile.end(), text.begin(), text.end());
    // Accepting the frame at 2^24, which is 16 MiB, proves that it is well formed, so the refusal
    // at 2^23 below can only be about the window.
    EXPECT_EQ(apply(base, hostile, expecting(text), 4096, 24), text);  // what it is, with room for it
    // Built directly rather than through apply(), because the applier is still needed after the
    // refusal, for its memory figure and its later calls.
    PatchApplier applier(
        base, expecting(text), [](const std::uint8_t*, std::size_t) {}, 23);
    try {
        // The refusal must come from write() itself, though the frame is barely more than 100
        // bytes: the claimed window counts, not the data sent.
        applier.write(hostile.data(), hostile.size());
        ADD_FAILURE() << "a 16 MiB window was accepted";
    } catch (const PatchError& error) {
        EXPECT_NE(std::string(error.what()).find("larger than the limit of 2^23"), std::string::npos) << error.what();
    }
    // 2 MiB is an eighth of the claimed window, so staying below it shows that the window was
    // never allocated.
    EXPECT_LT(applier.peak_memory(), 2u << 20);
    // Refused once, it takes nothing more, and gives no result.
    EXPECT_THROW(applier.write(text.data(), text.size()), PatchError);
    EXPECT_THROW(applier.finish(), PatchError);
}

}  // namespace
}  // namespace patch_tests
