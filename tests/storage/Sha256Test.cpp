/*
 * Checks that hashing a string, a file and a stream fed in pieces gives one and the same digest,
 * with two well-known SHA-256 values as the anchor, and that a stream can be used again after
 * reset.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/core/Errors.h"
#include "engine/fs/Sha256.h"
#include "support/TestPaths.h"

namespace {

using namespace engine::files;

TEST(Sha256, BytesFilesAndPiecesGiveTheSameKnownDigest) {
    EXPECT_EQ(sha256_hex(sha256_text("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(sha256_text("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Larger than one read block, so the file is hashed in several pieces.
    std::string large(1300 * 1024, '\0');
    // The i >> 9 term shifts the pattern every 512 bytes. Without it the bytes would repeat every
    // 256, and a block hashed twice or out of order could go unnoticed.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + (i >> 9));
    testing_support::TempDir dir;
    const std::string file = dir.write("large.bin", large);
    Sha256Stream stream;
    // 1000 is 15 * 64 + 40, so the second update begins inside a SHA-256 block.
    stream.update(large.data(), 1000);
    stream.update(large.data() + 1000, large.size() - 1000);
    const auto whole = sha256_text(large);
    EXPECT_EQ(stream.finish(), whole);
    EXPECT_EQ(sha256_file(file), whole);
    stream.reset();
    stream.update("abc", 3);
    EXPECT_EQ(stream.finish(), sha256_text("abc"));

    EXPECT_THROW(sha256_file(dir.str() + "/missing"), engine::IoError);
    EXPECT_THROW(sha256_file(dir.str()), engine::IoError);
}

}  // namespace
