// The signed list metadata format: what the writer writes reads back field by field, and the
// reader refuses every departure from the format, naming the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/Errors.h"
#include "game/update/ListMetadata.h"
#include "tests/update/SignedListFixture.h"

namespace update_tests {
namespace {

using list_metadata::ListMetadata;

// The order here is not the order in the metadata: 'A' sorts before 'a' in bytes, so the signed
// file lists "Android" first. The contents also fix numbers used below: "manifest" gives the size
// 8 and "game v2" the size 7.
const std::vector<TestFile> kFiles = {{"appres/hybrid/game.dll.bytes", "game v2"}, {"Android", "manifest"}};

// A well-formed file (signed with a test key; the reader does not check the signature).
std::string good_file() {
    const TestSigningKey key(1);
    // The expiry lies 604800 seconds, seven days, after publication. The refusal cases search for
    // these numbers as text, so a change here must be made there too.
    return publish(key, "1.0.3.2", kFiles, 1766480185, 1767084985).metadata;
}

// Changes the first occurrence of a piece of text. A piece that is not found fails the test, since
// an unchanged text would otherwise pass for a departure; EXPECT does not stop the function, so
// the guard keeps replace() from throwing on npos.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(ListMetadata, WhatTheWriterWritesReadsBackFieldByField) {
    const TestSigningKey key(1);
    const std::string list = server_list("1.0.3.2", kFiles);
    ListMetadata written = metadata_of("Version.txt", "1.0.3.2", kFiles, list, 1766480185, 1767084985);
    const std::string file = signed_file(written, key);
    // rfind with position 0 can match at the start only, so a result of 0 means that the file
    // begins with these lines in this order.
    EXPECT_EQ(file.rfind("tv-list-metadata 1\nlist Version.txt\nversion 1.0.3.2\npublished 1766480185\n"
                         "expires 1767084985\nlist-sha256 ",
                         0),
              0u)
        << file;

    auto reading = list_metadata::read(file);
    ASSERT_TRUE(reading.ok()) << reading.error;
    const ListMetadata& read = *reading.metadata;
    EXPECT_EQ(read.list_name, "Version.txt");
    EXPECT_EQ(read.version, "1.0.3.2");
    EXPECT_EQ(read.published, 1766480185);
    EXPECT_EQ(read.expires, 1767084985);
    EXPECT_EQ(read.list_sha256, engine::files::sha256_text(list));
    EXPECT_EQ(read.list_size, static_cast<std::int64_t>(list.size()));
    EXPECT_EQ(read.key, key.public_key());
    // The signed bytes run up to the start of the signature line, so the line feed before it is
    // still part of them.
    EXPECT_EQ(read.signed_size, file.find("signature "));
    // The signature is made over signature_message() of the signed part, not over the bare bytes.
    // Signing the same prefix again has to give the same signature for this comparison to hold.
    EXPECT_EQ(read.signature, key.sign(list_metadata::signature_message(file.substr(0, read.signed_size))));
    ASSERT_EQ(read.files.size(), 2u);
    EXPECT_EQ(read.files[0].path, "Android");  // in byte order: upper case first

    const auto* game = read.find("appres/hybrid/game.dll.bytes");
    ASSERT_TRUE(game);
    EXPECT_EQ(game->sha256, engine::files::sha256_text("game v2"));
    EXPECT_EQ(game->size, 7);
    // Lookups take the whole path and its case: neither a path without its last extension nor
    // "android" for "Android" finds an entry.
    EXPECT_FALSE(read.find("appres/hybrid/game.dll"));
    EXPECT_FALSE(read.find("android"));
    EXPECT_FALSE(read.patch_index);

    // With a patch index signed beside the list: format 2 and its line after the list's size.
    written.patch_index = list_metadata::SignedBytes{engine::files::sha256_text("index"), 5};
    // The same metadata is signed again with just the patch index added, so the change of the
    // first line from format 1 to format 2 comes from that field.
    const std::string with_index = signed_file(written, key);
    EXPECT_EQ(with_index.rfind("tv-list-metadata 2\n", 0), 0u);
    // The search below puts the list's size in front of this text, and the text ends with the
    // start of the key line. A match therefore pins the patch index between those two lines, with
    // nothing else in between.
    const std::string index_line =
        "\npatch-index " + engine::files::sha256_hex(engine::files::sha256_text("index")) + " 5\nkey ";
    EXPECT_NE(with_index.find(std::to_string(list.size()) + index_line), std::string::npos) << with_index;
    auto indexed = list_metadata::read(with_index);
    ASSERT_TRUE(indexed.ok()) << indexed.error;
    ASSERT_TRUE(indexed.metadata->patch_index);
    EXPECT_EQ(indexed.metadata->patch_index->sha256, engine::files::sha256_text("index"));
    EXPECT_EQ(indexed.metadata->patch_index->size, 5);
    EXPECT_EQ(indexed.metadata->files.size(), 2u);
}

TEST(ListMetadata, ReaderRefusesEveryDepartureFromTheFormat) {
    const std::string good = good_file();
    // "list-sha256 " has 12 characters, so the 64 hex digits of the digest start 12 past the
    // match.
    const std::string sha = good.substr(good.find("list-sha256 ") + 12, 64);
    // Rebuilt from the content rather than cut out of the file; the assertion below stops the test
    // if the writer's form differs, as two cases move or double this whole line.
    const std::string file_line =
        "file " + engine::files::sha256_hex(engine::files::sha256_text("manifest")) + " 8 Android\n";
    ASSERT_NE(good.find(file_line), std::string::npos);
    struct Case {
        const char* what;
        std::string text;
        const char* piece;  // of the error
    };
    const Case cases[] = {
        {"empty", "", "line 1 is missing"},
        {"another magic", replaced(good, "tv-list-metadata 1", "tv-module-metadata 1"), "line 1 is not"},
        {"another format", replaced(good, "tv-list-metadata 1", "tv-list-metadata 3"), "line 1 names a format"},
        {"format 2 without its patch index", replaced(good, "tv-list-metadata 1", "tv-list-metadata 2"),
         "line 8 is not the \"patch-index\" line"},
        {"format 1 with a patch index", replaced(good, "\nkey ", "\npatch-index " + sha + " 5\nkey "),
         "line 8 is not the \"key\" line"},
        {"a patch index without a size",
         replaced(replaced(good, "tv-list-metadata 1", "tv-list-metadata 2"), "\nkey ",
                  "\npatch-index " + sha + "\nkey "),
         "line 8 is not \"patch-index"},
        {"a patch index with a signed size",
         replaced(replaced(good, "tv-list-metadata 1", "tv-list-metadata 2"), "\nkey ",
                  "\npatch-index " + sha + " -5\nkey "),
         "line 8 is not \"patch-index"},
        {"carriage returns", replaced(good, "list Version.txt\n", "list Version.txt\r\n"), "line 2 holds a control"},
        {"fields out of order",
         replaced(good, "list Version.txt\nversion 1.0.3.2\n", "version 1.0.3.2\nlist Version.txt\n"),
         "line 2 is not the \"list\" line"},
        {"two spaces", replaced(good, "version 1.0.3.2", "version  1.0.3.2"), "line 3"},
        {"a list name with a slash", replaced(good, "list Version.txt", "list ../Version.txt"), "line 2"},
        {"not a version", replaced(good, "version 1.0.3.2", "version 1"), "line 3"},
        {"a version with spaces", replaced(good, "version 1.0.3.2", "version 1.0. 3.2"), "line 3"},
        {"a time with a sign", replaced(good, "published 1766480185", "published +1766480185"), "line 4"},
        {"leading zeros", replaced(good, "published 1766480185", "published 01766480185"), "line 4"},
        {"a time beyond 64 bits", replaced(good, "expires 1767084985", "expires 99999999999999999999"), "line 5"},
        {"expiry before publication", replaced(good, "expires 1767084985", "expires 1766480185"), "line 5 expires"},
        {"upper-case digest", replaced(good, sha, std::string(64, 'A')), "line 6"},
        {"short digest", replaced(good, sha, sha.substr(1)), "line 6"},
        {"more files counted", replaced(good, "files 2\n", "files 3\n"), "line 12 is not the \"file\" line"},
        {"fewer files counted", replaced(good, "files 2\n", "files 1\n"), "line 11 is not the \"signature\" line"},
        {"a count beyond the limit", replaced(good, "files 2\n", "files 262145\n"), "more than 262144"},
        {"a count the file cannot hold", replaced(good, "files 2\n", "files 200000\n"), "more files than follow"},
        {"paths out of order", replaced(replaced(good, file_line, ""), "signature", file_line + "signature"),
         "out of order"},
        {"a path twice", replaced(good, file_line, file_line + file_line), "line 11 is out of order or repeats"},
        {"a path with a comma", replaced(good, " 8 Android\n", " 8 And,roid\n"), "line 10 has a path"},
        {"a path with a tab", replaced(good, " 8 Android\n", " 8 And\troid\n"), "line 10 holds a control"},
        {"no path", replaced(good, " 8 Android\n", " 8\n"), "line 10 is not \"file"},
        {"a path too long", replaced(good, " 8 Android\n", " 8 " + std::string(1025, 'a') + "\n"),
         "line 10 has a path"},
        {"a negative size", replaced(good, " 8 Android\n", " -8 Android\n"), "line 10 has a size"},
        {"a short signature", good.substr(0, good.size() - 3) + "\n", "line 12 is not 128"},
        {"no final line feed", good.substr(0, good.size() - 1), "line 12 does not end with a line feed"},
        {"bytes after the signature", good + "\n", "bytes after the signature"},
        {"larger than the cap", good + std::string(list_metadata::kMaxFileBytes, '\n'), "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reading = list_metadata::read(c.text);
        EXPECT_FALSE(reading.ok());
        // Looks for a piece of the message, mostly with the line number, so that a case refused
        // for some other reason still fails.
        EXPECT_NE(reading.error.find(c.piece), std::string::npos) << reading.error;
    }
}

TEST(ListMetadata, WriterRefusesWhatTheReaderWouldRefuse) {
    const std::string list = server_list("1.0.3.2", kFiles);
    // Builds fresh metadata on each call, published at 100 and expiring at 200, so a change made
    // for one case does not reach the next.
    auto base = [&] { return metadata_of("Version.txt", "1.0.3.2", kFiles, list, 100, 200); };
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing; a case
        // that needs a capture would not convert to it.
        void (*change)(ListMetadata&);
    };
    // Most changes break one field. The path "a\nversion 9.9" would, if written as it is, put a
    // line of its own into the signed text, and the swap relies on the two files being in byte
    // order beforehand.
    const Case cases[] = {
        {"bad list name", [](ListMetadata& m) { m.list_name = "a/b"; }},
        {"bad version", [](ListMetadata& m) { m.version = "1.0\n"; }},
        {"expiry not after publication", [](ListMetadata& m) { m.expires = m.published; }},
        {"negative size", [](ListMetadata& m) { m.files[0].size = -1; }},
        {"path with a line feed", [](ListMetadata& m) { m.files[0].path = "a\nversion 9.9"; }},
        {"paths out of order", [](ListMetadata& m) { std::swap(m.files[0], m.files[1]); }},
        {"a path twice", [](ListMetadata& m) { m.files[1].path = m.files[0].path; }},
        {"a negative patch index size",
         [](ListMetadata& m) {
             // The digest is value-initialised and plays no part in the case; the size of -1 is
             // what has to be refused.
             m.patch_index = list_metadata::SignedBytes{{}, -1};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListMetadata metadata = base();
        c.change(metadata);
        // The refusal comes while the signed text is being built, before there is anything to
        // sign.
        EXPECT_THROW(list_metadata::signed_part(metadata), engine::FormatError);
    }
    // The unchanged metadata passes, which shows that the exceptions above come from the changes
    // and not from the base.
    EXPECT_NO_THROW(list_metadata::signed_part(base()));
}

}  // namespace
}  // namespace update_tests
