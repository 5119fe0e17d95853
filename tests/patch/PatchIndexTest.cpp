// The patch index: what the writer writes the reader takes back, and the reader takes nothing
// else (one spelling, limits before anything is kept, errors that never quote the input).
#include <gtest/gtest.h>

#include "engine/core/Errors.h"
#include "game/update/PatchIndex.h"

namespace patch_tests {
namespace {

// Builds small patch indexes in memory, writes them to text and reads the text back. The first
// test fixes the exact spelling, the order of the lines, the lookup and the patch file names. The
// second changes one thing at a time in a good text and expects the reader to refuse it with a
// fitting message that leaves out the path. The third hands bad values to the writer, which must
// throw rather than write them. The tests start from sample(), whose entries come from entry()
// with hashes made of one repeated character.
patch_index::Entry entry(std::string path, char base, char result) {
    patch_index::Entry made;
    made.path = std::move(path);
    made.base_md5 = std::string(32, base);
    made.base_size = 1000;
    made.result_md5 = std::string(32, result);
    made.result_size = 1200;
    made.patch_md5 = std::string(32, 'c');
    made.patch_size = 40;
    made.window_log = 12;
    made.base_sha256 = std::string(64, base);
    made.result_sha256 = std::string(64, result);
    made.patch_sha256 = std::string(64, 'c');
    return made;
}

// The entries are out of order on purpose: the writer has to sort them by path and then by base
// MD5, giving a.bytes, b/z.bytes from '0' and b/z.bytes from '1'. Two bases share one path and one
// result, so the path alone cannot identify a patch.
patch_index::PatchIndex sample() {
    patch_index::PatchIndex index;
    index.list_name = "Version.txt";
    index.version = "1.0.3.2";
    index.entries = {entry("b/z.bytes", '1', '2'), entry("a.bytes", '3', '4'), entry("b/z.bytes", '0', '2')};
    index.entries[2].kind = patch_index::Kind::Bundle;
    return index;
}

TEST(PatchIndex, ReadsBackWhatItWritesSortedAndFindsByPathAndBase) {
    std::string text = patch_index::write(sample());
    // The header is cut at the first "patch ", which works because the first sorted entry,
    // a.bytes, is of kind Bytes. With a bundle first, the cut would fall inside "bundle-patch "
    // and leave "bundle-" at the end of the header.
    EXPECT_EQ(text.substr(0, text.find("patch ")), "tv-patch-index 2\nlist Version.txt\nversion 1.0.3.2\npatches 3\n");
    // After the keyword come eleven fields: MD5 and size of base, result and patch, the window
    // log, the three SHA-256s in the same order, and the path last.
    EXPECT_NE(text.find("\npatch " + std::string(32, '3') + " 1000 " + std::string(32, '4') + " 1200 " +
                        std::string(32, 'c') + " 40 12 " + std::string(64, '3') + " " + std::string(64, '4') + " " +
                        std::string(64, 'c') + " a.bytes\n"),
              std::string::npos)
        << text;
    auto reading = patch_index::read(text);
    ASSERT_TRUE(reading.ok()) << reading.error;
    const auto& index = *reading.index;
    ASSERT_EQ(index.entries.size(), 3u);
    EXPECT_EQ(index.entries[0].path, "a.bytes");
    EXPECT_EQ(index.entries[1].base_md5, std::string(32, '0'));
    EXPECT_NE(text.find("\nbundle-patch " + std::string(32, '0') + " 1000 "), std::string::npos) << text;
    EXPECT_EQ(index.entries[1].kind, patch_index::Kind::Bundle);
    EXPECT_EQ(index.entries[2].kind, patch_index::Kind::Bytes);
    // Writing the index that was read must give the same bytes again, so neither the order of the
    // entries nor any field may change on the way.
    EXPECT_EQ(patch_index::write(index), text);
    const auto* found = index.find("b/z.bytes", std::string(32, '1'));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(patch_index::patch_path(*found),
              "patches/b/z.bytes/" + std::string(32, '1') + "-" + std::string(32, '2') + ".zst");
    EXPECT_EQ(patch_index::patch_path(index.entries[1]),
              "patches/b/z.bytes/" + std::string(32, '0') + "-" + std::string(32, '2') + ".sealed");
    // '2' is the result MD5 of this path, not a base, and '1' in the next line is a base of
    // b/z.bytes but not of c.bytes. Both the path and the base must match, otherwise find returns
    // null.
    EXPECT_EQ(index.find("b/z.bytes", std::string(32, '2')), nullptr);
    EXPECT_EQ(index.find("c.bytes", std::string(32, '1')), nullptr);

    patch_index::PatchIndex empty{"Version.txt", "1.0", {}};
    EXPECT_TRUE(patch_index::read(patch_index::write(empty)).ok());
}

TEST(PatchIndex, RefusesEverythingButTheWritersSpelling) {
    const std::string good = patch_index::write(sample());
    // Replaces the first occurrence in a fresh copy of the good text, so in most cases the a.bytes
    // line is hit. A text that is not found throws, since the case would otherwise read the
    // unchanged good index.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        auto at = text.find(from);
        if (at == std::string::npos) throw std::logic_error("fixture: " + from);
        return text.replace(at, from.size(), to);
    };
    // The whole a.bytes line with its line feed, so that it can be moved behind the others or
    // doubled without breaking the lines around it.
    const std::string patch_line =
        good.substr(good.find("patch "), good.find('\n', good.find("patch ")) - good.find("patch ") + 1);
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // The numbers sit just past the limits: 65537 is one more than 65536 and 1099511627777 is 2^40
    // + 1. The moved line keeps the count at 3 and the doubled one raises it to 4, so that the
    // order is what fails and not the count. The 16 MiB case adds kMaxFileBytes line feeds to a
    // good text and expects the size error, not the one about bytes after the last line.
    const std::vector<Case> cases = {
        {"another format", replaced("tv-patch-index 2", "tv-patch-index 1"), "line 1: "},
        {"another kind of patch", replaced("\nbundle-patch ", "\nsealed-patch "), "11 fields"},
        {"carriage returns", replaced("list Version.txt\n", "list Version.txt\r\n"), "line 2: "},
        {"a list name with a slash", replaced("list Version.txt", "list a/Version.txt"), "line 2: "},
        {"not a version", replaced("version 1.0.3.2", "version 1.0.3.2.5"), "line 3: "},
        {"a count with a leading zero", replaced("patches 3", "patches 03"), "line 4: "},
        {"a count with a sign", replaced("patches 3", "patches -3"), "line 4: "},
        {"a count beyond the limit", replaced("patches 3", "patches 65537"), "line 4: "},
        {"fewer lines than counted", replaced("patches 3", "patches 4"), "ends before its last patch line"},
        {"more lines than counted", replaced("patches 3", "patches 2"), "bytes after the last patch line"},
        {"no line feed at the end", good.substr(0, good.size() - 1), "ends before"},
        {"out of order", replaced("patches 3\n" + patch_line, "patches 3\n") + patch_line, "out of order"},
        {"a patch twice", replaced("patches 3\n", "patches 4\n" + patch_line), "out of order or given twice"},
        {"upper-case hex", replaced(std::string(32, 'c'), std::string(32, 'C')), "MD5s of 32"},
        {"a short SHA-256", replaced(" " + std::string(64, 'c') + " ", " " + std::string(63, 'c') + " "), "SHA-256s"},
        {"a size with a sign", replaced(" 1000 ", " +1000 "), "sizes of 0 to 2^40"},
        {"a size of minus zero", replaced(" 1000 ", " -0 "), "sizes of 0 to 2^40"},
        {"a size beyond 2^40", replaced(" 1000 ", " 1099511627777 "), "sizes of 0 to 2^40"},
        {"a window log below 10", replaced(" 40 12 ", " 40 9 "), "window log"},
        {"a window log above 30", replaced(" 40 12 ", " 40 31 "), "window log"},
        {"two spaces", replaced(" 40 12 ", " 40  12 "), "11 fields"},
        {"a path leaving the folder", replaced(" a.bytes\n", " ../a.bytes\n"), "a path below"},
        {"a path with a comma", replaced(" a.bytes\n", " a,b.bytes\n"), "without ','"},
        {"a path with a control character", replaced(" a.bytes\n", " a\x01.bytes\n"), "a path below"},
        {"a base that is the result",
         replaced(std::string(32, '4').append(" 1200"), std::string(32, '3').append(" 1200")), "a base that differs"},
        {"larger than 16 MiB", good + std::string(patch_index::kMaxFileBytes, '\n'), "larger than 16 MiB"},
        {"empty", "", "line 1: "},
    };
    for (const auto& c : cases) {
        auto reading = patch_index::read(c.text);
        EXPECT_FALSE(reading.ok()) << c.name;
        // A refusal for another reason also fails the test, which keeps each case tied to the rule
        // it is named after.
        EXPECT_NE(reading.error.find(c.error), std::string::npos) << c.name << ": " << reading.error;
        EXPECT_EQ(reading.error.find("a.bytes"), std::string::npos) << c.name << ": the error quotes the input";
    }
}

TEST(PatchIndex, WriterRefusesWhatTheReaderWouldRefuse) {
    auto bad = [](auto change) {
        auto index = sample();
        change(index);
        return index;
    };
    EXPECT_THROW(patch_index::write(bad([](auto& i) { i.entries[0].path = "/abs"; })), engine::FormatError);
    EXPECT_THROW(patch_index::write(bad([](auto& i) { i.entries[0].window_log = 31; })), engine::FormatError);
    // Copying entry 0 over entry 1 gives two entries with the same path and base, which sorting
    // cannot put right.
    EXPECT_THROW(patch_index::write(bad([](auto& i) { i.entries[1] = i.entries[0]; })), engine::FormatError);
    EXPECT_THROW(patch_index::write(bad([](auto& i) { i.version = "1"; })), engine::FormatError);
}

}  // namespace
}  // namespace patch_tests
