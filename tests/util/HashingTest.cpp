/*
 * Checks digests, byte-to-text conversions, byte stores and generated identifiers against fixed
 * expected results. The table tests give one input per row with the exact text or the kind of
 * error it must produce. Two of the identifier tests replace or seed the random source before
 * drawing, so the digits are known or repeatable. Seeding at process start cannot be observed from
 * within one process, so the last test runs this binary again as two children and compares what
 * they print.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/Errors.h"
#include "game/util/ByteHelper.h"
#include "game/util/GameTools.h"
#include "game/util/MD5Helper.h"
#include "support/ChildProcess.h"
#include "support/EngineFixture.h"
#include "support/TestPaths.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// Works on its own copy of the text. The lambda takes unsigned char because std::tolower is
// undefined for negative values, which a plain char can hold for bytes from 0x80 up.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Copies char by char, so the escape \xC3 becomes the single byte 0xC3. A literal passed here ends
// at its first NUL, so arrays that contain zero bytes have to be written as braced lists.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

TEST(MD5Helper, TextDigestsInBothForms) {
    struct Case {
        const char* text;
        const char* base64;
        const char* upper_hex;
    };
    // Both columns encode the same 16 digest bytes: D4 1D 8C at the start of the first hex form is
    // 1B2M in Base64. Base64 takes 24 characters including the == padding, hex takes 32.
    const Case cases[] = {
        {"", "1B2M2Y8AsgTpgAmY7PhCfg==", "D41D8CD98F00B204E9800998ECF8427E"},
        {"The quick brown fox jumps over the lazy dog", "nhB9nTcrtoJr2B01QqQZ1g==", "9E107D9D372BB6826BD81D3542A419D6"},
        {"下载成功：appres/hybrid/game.dll.bytes", "hrLsFEb45ZXzz47mN7b9BA==", "86B2EC1446F8E595F3CF8EE637B6FD04"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MD5Helper::GetMd5Hash(c.text), c.base64) << c.text;
        EXPECT_EQ(MD5Helper::GetStrMd5(c.text), c.upper_hex) << c.text;
        // The pointer overloads take a std::string. The first row makes it empty, which still has
        // a digest; only a null pointer is an error, as checked after the loop.
        const std::string owned = c.text;
        EXPECT_EQ(MD5Helper::GetMd5Hash(&owned), c.base64);
        EXPECT_EQ(MD5Helper::GetStrMd5(&owned), c.upper_hex);
    }
    EXPECT_THROW(MD5Helper::GetMd5Hash(nullptr), engine::NullReferenceError);
    EXPECT_THROW(MD5Helper::GetStrMd5(nullptr), engine::NullReferenceError);
}

TEST(MD5Helper, FileDigestDiffersFromTheTextDigestOnlyInCase) {
    testing_support::TempDir dir;
    for (const char* text : {"", "The quick brown fox jumps over the lazy dog", "下载成功"}) {
        const std::string path = dir.write("f.txt", text);
        const std::string file_md5 = MD5Helper::FileMD5(path);
        EXPECT_EQ(file_md5, lower(MD5Helper::GetStrMd5(text))) << text;
        // This needs at least one letter among the hex digits, since a digest of decimal digits
        // alone would read the same in either case. Keep that in mind when adding a text.
        EXPECT_NE(file_md5, MD5Helper::GetStrMd5(text)) << "files use lower-case digits";
    }
    EXPECT_THROW(MD5Helper::FileMD5(dir.str() + "/missing.txt"), engine::IoError);
}

TEST(ByteHelper, HexForms) {
    // 0x00 and 0x0f show that leading zeros are kept, 0xab and 0xff show the letter case.
    const Bytes bytes{0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(ByteHelper::ToHex(std::uint8_t{0xab}), "AB");
    EXPECT_EQ(ByteHelper::ToHex(std::uint8_t{0x05}), "05");
    EXPECT_EQ(ByteHelper::ToHex(bytes), "000FABFF");
    EXPECT_EQ(ByteHelper::ToHex(Bytes{}), "");
    EXPECT_EQ(ByteHelper::ToHex(bytes, "x2"), "000fabff");
    EXPECT_EQ(ByteHelper::ToHex(bytes, "X2"), "000FABFF");
    EXPECT_EQ(ByteHelper::ToHex(Bytes{}, "x2"), "");
    // The decimal form is accepted with a lower-case d only; "d3" passes in the table below.
    EXPECT_THROW(ByteHelper::ToHex(bytes, "D3"), engine::FormatError);
    // The other numeric forms of one byte.
    struct Case {
        const char* format;
        const char* text;
    };
    // The number is the least count of digits for each byte, and longer values are not cut. With
    // "x" the bytes give 0, f, ab, ff; with "X4" they give 0000, 000F, 00AB, 00FF; with "d3" they
    // give 000, 015, 171, 255.
    for (const Case& c : {Case{"x", "0fabff"}, Case{"X", "0FABFF"}, Case{"x1", "0fabff"}, Case{"x0", "0fabff"},
                          Case{"X4", "0000000F00AB00FF"}, Case{"d", "015171255"}, Case{"d3", "000015171255"},
                          Case{"d1", "015171255"}, Case{"x10", "0000000000000000000f00000000ab00000000ff"}})
        EXPECT_EQ(ByteHelper::ToHex(bytes, c.format), c.text) << c.format;
    // A format is one known letter and an optional width of plain digits. A missing letter, a
    // sign, a trailing space, an unknown letter and the three-digit width 100 are all rejected.
    for (const char* format : {"", "x-2", "x2 ", "y", "x100", "G", "n2"})
        EXPECT_THROW(ByteHelper::ToHex(bytes, format), engine::FormatError) << format;
    // The casts select the overloads that take a pointer to the array.
    EXPECT_THROW(ByteHelper::ToHex(static_cast<const Bytes*>(nullptr)), engine::NullReferenceError);
    EXPECT_THROW(ByteHelper::ToHex(static_cast<const Bytes*>(nullptr), "x2"), engine::NullReferenceError);
}

TEST(ByteHelper, HexOfARange) {
    const Bytes bytes{0x00, 0x0f, 0xab, 0xff};
    struct Case {
        const Bytes* array;
        std::int32_t offset, count;
        const char* hex;  // nullptr: an error
        bool null_error = false;
    };
    // The rows fix the order of the checks. A count of zero or less gives empty text before the
    // array or offset matters, so offset 9 with count -3 is fine; then a null array is reported,
    // then the bounds. In the last two rows offset plus count exceeds the 32-bit range, so a
    // wrapped sum must not let them through.
    const Case cases[] = {
        {&bytes, 1, 2, "0FAB"},
        {&bytes, 0, 4, "000FABFF"},
        {&bytes, 0, 0, ""},
        {&bytes, 9, -3, ""},
        {nullptr, 0, 0, ""},  // the array is not looked at
        {nullptr, 0, -1, ""},
        {nullptr, 0, 1, nullptr, true},
        {&bytes, 3, 2, nullptr},
        {&bytes, -1, 1, nullptr},
        {&bytes, 2147483647, 1, nullptr},
        {&bytes, 1, 2147483647, nullptr},
    };
    for (const Case& c : cases) {
        // A null hex marks an error row, which leaves "" free as a real expected result.
        if (c.hex) {
            EXPECT_EQ(ByteHelper::ToHex(c.array, c.offset, c.count), c.hex) << c.offset << "," << c.count;
        } else if (c.null_error) {
            EXPECT_THROW(ByteHelper::ToHex(c.array, c.offset, c.count), engine::NullReferenceError);
        } else {
            EXPECT_THROW(ByteHelper::ToHex(c.array, c.offset, c.count), engine::IndexOutOfRangeError)
                << c.offset << "," << c.count;
        }
    }
}

TEST(ByteHelper, DecodesUtf8Leniently) {
    struct Case {
        Bytes bytes;
        std::string text;
    };
    // U+FFFD, the replacement character, written as its three UTF-8 bytes.
    const std::string replacement = "\xEF\xBF\xBD";
    // A sequence that starts correctly but stops early costs one replacement: E4 B8 gives one. A
    // byte that cannot continue what precedes it makes each byte count alone: A0 may not follow
    // ED, so ED A0 80 gives three, and F4 90 would pass U+10FFFF, so that row gives four. Decoding
    // resumes at the next good byte, as the A after E4 B8 shows.
    const Case cases[] = {
        {{}, ""},
        {bytes_of("h\xC3\xA9llo"), "h\xC3\xA9llo"},
        {bytes_of("\xE4\xB8\x8B\xF0\x9F\x98\x80"), "\xE4\xB8\x8B\xF0\x9F\x98\x80"},
        {{0x61, 0xFF, 0x62}, "a" + replacement + "b"},
        {{0xC0, 0xAF}, replacement + replacement},  // overlong
        {{0xE0, 0x80, 0x80}, replacement + replacement + replacement},
        {{0xED, 0xA0, 0x80}, replacement + replacement + replacement},  // surrogate
        {{0xE4, 0xB8}, replacement},                                    // cut short: one replacement
        {{0xE4, 0xB8, 0x41}, replacement + "A"},
        {{0xF4, 0x90, 0x80, 0x80}, replacement + replacement + replacement + replacement},
        {{0x80}, replacement},
    };
    for (const Case& c : cases) {
        // Both names must decode alike, so every row runs through each of them.
        EXPECT_EQ(ByteHelper::Utf8ToStr(c.bytes), c.text);
        EXPECT_EQ(ByteHelper::ToStr(c.bytes), c.text);
    }
}

TEST(ByteHelper, DecodesARangeAndRejectsRangesOutsideTheArray) {
    // The accented letter fills indexes 1 and 2, so the two l and the o sit at 3 to 5.
    const Bytes bytes = bytes_of("h\xC3\xA9llo");  // 6 bytes
    EXPECT_EQ(ByteHelper::ToStr(bytes, 1, 2), "\xC3\xA9");
    EXPECT_EQ(ByteHelper::Utf8ToStr(bytes, 3, 3), "llo");
    // An index equal to the length is allowed when the count is zero; index 7 with count 0 is
    // rejected below.
    EXPECT_EQ(ByteHelper::Utf8ToStr(bytes, 6, 0), "");
    EXPECT_EQ(ByteHelper::Utf8ToStr(bytes, 1, 1), "\xEF\xBF\xBD") << "half a character";
    struct Range {
        std::int32_t index, count;
    };
    // Range 5, 2 ends one byte past the array. The last range would overflow a 32-bit sum of index
    // and count, and it must still be refused.
    for (Range r : {Range{-1, 1}, Range{0, -1}, Range{0, 7}, Range{7, 0}, Range{5, 2}, Range{1, 2147483647}}) {
        EXPECT_THROW(ByteHelper::ToStr(bytes, r.index, r.count), engine::ArgumentOutOfRangeError) << r.index;
        EXPECT_THROW(ByteHelper::Utf8ToStr(bytes, r.index, r.count), engine::ArgumentOutOfRangeError) << r.index;
    }
    const Bytes* absent = nullptr;
    EXPECT_THROW(ByteHelper::ToStr(absent), engine::NullReferenceError);
    // A null array is an error here even for an empty range, unlike the range form of ToHex, which
    // returns empty text for a count of zero.
    EXPECT_THROW(ByteHelper::Utf8ToStr(absent, 0, 0), engine::NullReferenceError);
}

TEST(ByteHelper, WriteToStoresLeastSignificantByteFirst) {
    struct Case {
        std::function<void(Bytes&)> write;
        Bytes expected;
    };
    // The explicit integer types choose the overload and with it the number of bytes written. At
    // offset 2, -2 is stored as FE FF FF FF; -32768 is 0x8000 and is stored as 00 80.
    const Case cases[] = {
        {[](Bytes& b) { ByteHelper::WriteTo(b, 0, std::int32_t{0x01020304}); }, {4, 3, 2, 1, 0, 0}},
        {[](Bytes& b) { ByteHelper::WriteTo(b, 2, std::int32_t{-2}); }, {0, 0, 0xFE, 0xFF, 0xFF, 0xFF}},
        {[](Bytes& b) { ByteHelper::WriteTo(b, 1, std::uint32_t{0xA1B2C3D4}); }, {0, 0xD4, 0xC3, 0xB2, 0xA1, 0}},
        {[](Bytes& b) { ByteHelper::WriteTo(b, 5, std::uint8_t{0x7F}); }, {0, 0, 0, 0, 0, 0x7F}},
        {[](Bytes& b) { ByteHelper::WriteTo(b, 0, std::int16_t{-32768}); }, {0x00, 0x80, 0, 0, 0, 0}},
        {[](Bytes& b) { ByteHelper::WriteTo(b, 4, std::uint16_t{0x1234}); }, {0, 0, 0, 0, 0x34, 0x12}},
    };
    for (const Case& c : cases) {
        // A fresh zeroed buffer for each row makes any byte written outside the value's own range
        // show up in the comparison.
        Bytes bytes(6, 0);
        c.write(bytes);
        EXPECT_EQ(bytes, c.expected);
    }
}

TEST(ByteHelper, WriteToStoresWhatFitsThenRaisesTheIndexError) {
    Bytes bytes(6, 0);
    // Bytes are stored one at a time with no check of the whole range beforehand: 04 and 03 land
    // at indexes 4 and 5, then index 6 raises the error. The buffer is carried through the test,
    // so the next write changes only its last byte, from 3 to 0xAA.
    EXPECT_THROW(ByteHelper::WriteTo(bytes, 4, std::int32_t{0x01020304}), engine::IndexOutOfRangeError);
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 0, 4, 3}));
    EXPECT_THROW(ByteHelper::WriteTo(bytes, 5, std::uint16_t{0xBBAA}), engine::IndexOutOfRangeError);
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 0, 4, 0xAA}));
    // When the very first index is outside the array nothing is stored, so the buffer stays as it
    // was.
    EXPECT_THROW(ByteHelper::WriteTo(bytes, -1, std::uint8_t{9}), engine::IndexOutOfRangeError);
    EXPECT_THROW(ByteHelper::WriteTo(bytes, 2147483647, std::uint32_t{9}), engine::IndexOutOfRangeError);
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 0, 4, 0xAA}));
    Bytes* absent = nullptr;
    EXPECT_THROW(ByteHelper::WriteTo(absent, 0, std::int16_t{1}), engine::NullReferenceError);
}

class GenerateUUIDTest : public testing_support::SystemTest {};

TEST_F(GenerateUUIDTest, EveryIdentifierHasTheVersion4Layout) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = GameTools::GenerateUUID();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t p = 0; p < id.size(); ++p) {
            // The dashes split the text into groups of 8, 4, 4, 4 and 12 digits.
            if (p == 8 || p == 13 || p == 18 || p == 23) ASSERT_EQ(id[p], '-') << id;
            else
                ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[p])) &&
                            !std::isupper(static_cast<unsigned char>(id[p])))
                    << id;
        }
        // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10,
        // which leaves 8, 9, a or b.
        ASSERT_EQ(id[14], '4') << id;
        ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a smaller size means that an identifier came up twice.
    EXPECT_EQ(seen.size(), 2000u);
}

TEST_F(GenerateUUIDTest, DrawsOncePerPositionAndPositionNineteenDecidesTheVariant) {
    struct Case {
        double draw_19;
        const char* expected;
    };
    // Position p draws (p % 16) / 16, except position 19.
    const Case cases[] = {
        {0.0 / 16, "01234567-9abc-4f01-8456-89abcdef0123"},
        {5.0 / 16, "01234567-9abc-4f01-9456-89abcdef0123"},
        {10.0 / 16, "01234567-9abc-4f01-a456-89abcdef0123"},
        {15.99 / 16, "01234567-9abc-4f01-b456-89abcdef0123"},
    };
    for (const Case& c : cases) {
        int draws = 0;
        // The source refers to draws and c, which end with this pass, so it must not be drawn from
        // later. The next SetRandomSource call replaces it first.
        SystemTestAccess::SetRandomSource([&] {
            const int position = draws++;
            return position == 19 ? c.draw_19 : (position % 16) / 16.0;
        });
        EXPECT_EQ(GameTools::GenerateUUID(), c.expected);
        // The dashes and the fixed version digit use up a draw too; skipping those draws would
        // shift all later digits.
        EXPECT_EQ(draws, 36);
    }
    // Draws must lie below 1.0, since 1.0 would mean digit 16.
    SystemTestAccess::SetRandomSource([] { return 1.0; });
    EXPECT_THROW(GameTools::GenerateUUID(), engine::ArgumentOutOfRangeError);
}

TEST_F(GenerateUUIDTest, SeededSourceRepeatsAndRandomDrawsStayInRange) {
    SystemTestAccess::SeedRandom(42);
    const std::string first = GameTools::GenerateUUID();
    const std::string second = GameTools::GenerateUUID();
    EXPECT_NE(first, second);
    // Seeding again with the same number must restart the sequence, so the first identifier
    // returns.
    SystemTestAccess::SeedRandom(42);
    EXPECT_EQ(GameTools::GenerateUUID(), first);
    for (int i = 0; i < 10000; ++i) {
        const double r = GameTools::NextRandom01();
        // The upper bound is exclusive, because a draw of exactly 1.0 makes GenerateUUID throw.
        ASSERT_TRUE(r >= 0.0 && r < 1.0) << r;
    }
}

// The shared random source is seeded by the system at start: two processes started alike draw
// different identifiers. The test runs itself twice as a child that prints its first one.
TEST(SharedRandomSource, TwoProcessesStartedAlikeDrawDifferentIdentifiers) {
    // The variable marks the child. Returning here keeps a child from starting children of its
    // own.
    if (std::getenv("TORVA_PRINT_FIRST_UUID")) {
        std::cout << "uuid " << GameTools::GenerateUUID() << std::endl;
        return;
    }
    testing_support::TempDir dir;
    // Linux keeps a link to the running binary here, so the test needs no path passed in.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> drawn;
    for (int run = 0; run < 2; ++run) {
        const auto out = dir.path() / ("out-" + std::to_string(run));
        testing_support::ChildProcess child;
        // The filter limits the child to this one test, so its identifier is the first one drawn
        // in that process.
        child.start({self, "--gtest_filter=SharedRandomSource.TwoProcessesStartedAlikeDrawDifferentIdentifiers"}, out,
                    dir.path() / "err", {"TORVA_PRINT_FIRST_UUID=1"});
        ASSERT_EQ(child.wait(30), 0);
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        // The test runner writes to the same output, so the identifier is found by its marker. The
        // marker is 5 characters long and the identifier 36.
        const auto at = all.find("uuid ");
        ASSERT_NE(at, std::string::npos) << all;
        drawn.push_back(all.substr(at + 5, 36));
    }
    EXPECT_NE(drawn[0], drawn[1]);
}
