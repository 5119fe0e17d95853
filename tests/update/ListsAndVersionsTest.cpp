// The list readers, the version comparison, the MD5 comparison and the path checks, on text
// and small files (no server).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/http/HttpAddress.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/update/ResourceList.h"
#include "game/update/VersionHelper.h"
#include "game/update/VersionMgr.h"
#include "support/EngineFixture.h"
#include "support/TestPaths.h"
#include "tests/support/VersionMgrAccess.h"

namespace {

using testing_support::EngineTest;
using testing_support::TempDir;

const std::string kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";  // "abc"
const std::string kMd5Xyz = "d16fb36f0911f878998c136191af705e";  // "xyz"

// Gives each test a new data folder and a manager of its own. The settings the constructor writes
// are static and outlive a test; gtest builds a new fixture object per test, so a test that
// empties the folder setting or turns the log off does not affect the next one of this fixture.
class ListsTest : public EngineTest {
protected:
    ListsTest() {
        // The game's log lines depend on this switch, and several tests below look for such lines.
        Debug::EnableLog = true;
        // Members are constructed before the constructor's body runs, so the folder already has
        // its path here.
        DownloadConfig::downLoadPath = data.str();
        GameDefine::ResURL = "http://127.0.0.1:1/res/";
        mgr = VersionMgr::Create();
    }
    TempDir data;
    std::shared_ptr<VersionMgr> mgr;
};

// Pairs each path with whether it may be used below the data root. A path passes when
// path_problem() returns nothing; otherwise the result holds the reason.
TEST(PathChecks, RefuseWhatCouldLeaveTheDataRoot) {
    struct Case {
        std::string path;
        bool accepted;
    };
    // Dots are refused as a whole segment, not inside a name: "..a/b.." passes while "a/./b" and
    // "a/../../b" do not. Bytes outside ASCII pass, control characters including 0x7f do not. The
    // last three entries stay inside the root and are refused for their names. The entry with a
    // NUL gives its length, since a plain literal would end at the NUL and become the good path
    // "a".
    const std::vector<Case> cases = {
        {"Android", true},
        {"appres/hybrid/game.dll.bytes", true},
        {"AppRes/Entry/GameEntry.tpl", true},
        {"a/b/c/d.txt", true},
        {"\xe8\xb5\x84\xe6\xba\x90/a.txt", true},
        {"..a/b..", true},
        {"", false},
        {"/etc/passwd", false},
        {"a//b", false},
        {"a/", false},
        {"./a", false},
        {"a/./b", false},
        {"..", false},
        {"../a", false},
        {"a/../../b", false},
        {"a\\b", false},
        {"..\\a", false},
        {std::string("a\0b", 3), false},
        {"a\rb", false},
        {"a\x7f", false},
        {"C:/x", false},
        {"version.txt", false},
        {"prefs.sqlite", false},
        {"async/a.bytes", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!resource_list::path_problem(c.path).has_value(), c.accepted) << resource_list::printable(c.path);
}

TEST(ResourceBase, OnlyHttpAndHttps) {
    EXPECT_TRUE(engine::is_http_address("http://127.0.0.1:8080/res/"));
    EXPECT_TRUE(engine::is_http_address("HTTPS://cdn.example/res/"));
    for (const char* refused :
         {"", "file:///etc/", "ftp://x/", "//x/", "http://", "http:///x", "javascript:x", "http://a b/"})
        EXPECT_FALSE(engine::is_http_address(refused)) << refused;
}

TEST(VersionTexts, CompareNumericallyPerComponent) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const std::vector<Case> cases = {
        {"1.0.3.10", "1.0.3.9", 1}, {"1.0.3.9", "1.0.3.10", -1}, {"1.0.3.2", "1.0.3.2", 0},
        {"1.0.3", "1.0.3.0", -1},   {"1.0", "1.0.0", -1},        {"2.0", "1.9.9.9", 1},
        {" 1 . 0 ", "1.0", 0},      {"1.0.3.2\r", "1.0.3.2", 0}, {"01.2", "1.2", 0},
    };
    for (const auto& c : cases) {
        int result = compare_version_texts(c.a, c.b);
        // Reduces the result to -1, 0 or 1, so the comparison may return any positive or negative
        // number.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    }
    // The error says which argument is not a version text, without quoting it.
    for (const std::string bad : {"", "1", "1.2.3.4.5", "a.b", "1.-1", "1..2", "1.2.", "1.99999999999", "1.0.x-5e1f"}) {
        // Tries each bad text in both positions with a good "1.0" in the other, so the error can
        // name just one argument. Among the bad texts, "1" has too few components, "1.2.3.4.5" too
        // many, and 99999999999 does not fit in 32 bits.
        for (const bool first : {true, false}) {
            SCOPED_TRACE(bad + (first ? " as version1" : " as version2"));
            try {
                first ? compare_version_texts(bad, "1.0") : compare_version_texts("1.0", bad);
                ADD_FAILURE() << "compared";
            } catch (const engine::FormatError& e) {
                // Compares the whole message, which leaves no room for a quoted piece of the bad
                // text.
                EXPECT_EQ(std::string(e.what()),
                          first ? "version1 is not a version text" : "version2 is not a version text");
            }
        }
    }
}

TEST_F(ListsTest, FilesAreComparedOnlyWhenTheServerIsNewerThanPackageAndRecord) {
    struct Case {
        const char* server;
        const char* package;
        const char* record;  // nullptr: no record
        bool compare;
    };
    const std::vector<Case> cases = {
        {"1.0.3.2", "1.0.3.0", nullptr, true},    {"1.0.3.0", "1.0.3.0", nullptr, false},
        {"1.0.3.2", "1.0.3.0", "1.0.3.2", false}, {"1.0.3.3", "1.0.3.0", "1.0.3.2", true},
        {"1.0.2.9", "1.0.3.0", "1.0.3.0", false}, {"1.0.3.10", "1.0.3.9", nullptr, true},
    };
    for (const auto& c : cases) {
        // A new manager for each case; otherwise the record of an earlier case would still be
        // there in one that has none.
        auto m = VersionMgr::Create();
        VersionMgrAccess::TakeServerList(*m, std::string("version,") + c.server + "\n");
        VersionMgrAccess::TakePackagedList(*m, std::string("version,") + c.package + "\n");
        if (c.record) VersionMgrAccess::TakeLocalRecord(*m, std::string("version,") + c.record + "\n");
        EXPECT_EQ(VersionMgrAccess::CompareVersion(*m), c.compare) << c.server << " " << c.package;
    }
    auto m = VersionMgr::Create();
    VersionMgrAccess::TakeServerList(*m, "a,x,1\n");  // no version line: no decision
    VersionMgrAccess::TakePackagedList(*m, "version,1.0.3.0\n");
    // Without a server version there is nothing to compare, and the call throws instead of
    // answering false, which would read as being up to date.
    EXPECT_ANY_THROW(VersionMgrAccess::CompareVersion(*m));
}

TEST(ListReaders, ServerListReadsTheSameWithLfCrlfAndEmptyLines) {
    // The four texts must read the same. The version line may come last and without a line feed,
    // empty lines are passed over, a fourth field is ignored, and a carriage return is dropped
    // from an MD5 whether it stands at its end or its start.
    const std::vector<std::string> texts = {
        "version,1.0.3.2\nAndroid," + kMd5Abc + ",3\nappres/a.bytes," + kMd5Xyz + ",12\n",
        "\n\nAndroid," + kMd5Abc + ",3\n\nappres/a.bytes," + kMd5Xyz + ",12,extra\nversion,1.0.3.2",
        "version,1.0.3.2\r\nAndroid," + kMd5Abc + ",3\r\nappres/a.bytes," + kMd5Xyz + ",12\r\n",
        "version,1.0.3.2\nAndroid," + kMd5Abc + "\r,3\nappres/a.bytes,\r" + kMd5Xyz + ",12\n",  // CRs inside MD5s
    };
    for (const auto& text : texts) {
        resource_list::ServerList list;
        // The second argument is put in front of each path to form the entry's address, as checked
        // below for "appres/a.bytes". The last one, which would receive refused entries, is null
        // because these texts have none.
        resource_list::read_server_list(text, "http://127.0.0.1:1/res/", list, nullptr);
        // Stops the test on a wrong count, as the next lines index the first two entries.
        ASSERT_EQ(list.size(), 2u) << text;
        const auto a = list.item_of(list.entries()[0]);
        const auto b = list.item_of(list.entries()[1]);
        EXPECT_EQ(*a.res_path, "Android");
        EXPECT_EQ(*a.res_md5, kMd5Abc);
        EXPECT_EQ(a.res_size, 3);
        EXPECT_EQ(*b.res_url, "http://127.0.0.1:1/res/appres/a.bytes");
        EXPECT_EQ(*b.res_md5, kMd5Xyz);
        EXPECT_EQ(b.res_size, 12);
        // find() returns a pointer to the stored entry itself, so the addresses can be compared.
        // The lookup tells "a" from "A".
        EXPECT_EQ(list.find("appres/a.bytes"), &list.entries()[1]);
        EXPECT_EQ(list.find("appres/A.bytes"), nullptr);
        // The version keeps its carriage return; it still compares as its numbers.
        bool crlf = text.starts_with("version,1.0.3.2\r");
        EXPECT_EQ(list.version, crlf ? "1.0.3.2\r" : "1.0.3.2");
    }
}

// The readers take ordinary lines in one pass and give every other line a field-by-field
// reading; lines on either side of that border read as the list format says.
TEST(ListReaders, LinesAtTheBorderOfTheOnePassReadingReadAsTheFormatSays) {
    const std::string m = kMd5Abc;
    struct Case {
        std::string text;
        std::string read;  // "path|md5|size;" per entry, or "refused" when the entry is skipped
    };
    // "0012", "+12" and " 12 " all read as 12, and the largest signed 64-bit value is still a
    // size. A wrong-looking MD5 such as "short" or an empty one is kept as it is. The name rules
    // stop at exact names: "asyncx/a" and "version.txt.bak" pass while "async/a" and "version.txt"
    // do not, though "prefs.sqlite-wal" is refused too. A single letter before a colon is refused,
    // a digit there is not.
    const std::vector<Case> cases = {
        {"a/b.bytes," + m + ",12", "a/b.bytes|" + m + "|12;"},
        {"a/b.bytes," + m + ",0012\n", "a/b.bytes|" + m + "|12;"},
        {"a/b.bytes," + m + ",+12\n", "a/b.bytes|" + m + "|12;"},
        {"a/b.bytes," + m + ", 12 \n", "a/b.bytes|" + m + "|12;"},
        {"a/b.bytes," + m + ",12\r\n", "a/b.bytes|" + m + "|12;"},
        {"a/b.bytes," + m + ",12,extra,more\n", "a/b.bytes|" + m + "|12;"},
        {"a/b.bytes," + m + ",12\r,extra\n", "a/b.bytes|" + m + "|12;"},
        {"a," + m + ",999999999999999999\n", "a|" + m + "|999999999999999999;"},
        {"a," + m + ",9223372036854775807\n", "a|" + m + "|9223372036854775807;"},
        {"a,short,1\na,,2\n", "error"},
        {"a,short,1\nb,,2\nc," + m + "x,3\n", "a|short|1;b||2;c|" + m + "x|3;"},
        {"a," + m + "\r,1\nb,\r" + m + ",2\n", "a|" + m + "|1;b|" + m + "|2;"},
        {"1:x," + m + ",1\nasyncx/a," + m + ",1\nversion.txt.bak," + m + ",1\nversions/a," + m + ",1\n",
         "1:x|" + m + "|1;asyncx/a|" + m + "|1;version.txt.bak|" + m + "|1;versions/a|" + m + "|1;"},
        {"..a/b..," + m + ",1\n\xc3\xa9/a," + m + ",1\n", "..a/b..|" + m + "|1;\xc3\xa9/a|" + m + "|1;"},
        {"C:/x," + m + ",1\n", "refused"},
        {"c:x," + m + ",1\n", "refused"},
        {"async/a," + m + ",1\n", "refused"},
        {"version.txt," + m + ",1\n", "refused"},
        {"prefs.sqlite-wal," + m + ",1\n", "refused"},
        {"a/./b," + m + ",1\n", "refused"},
        {"a/../b," + m + ",1\n", "refused"},
        {"a/," + m + ",1\n", "refused"},
        {"a\\b," + m + ",1\n", "refused"},
        {"a\tb," + m + ",1\n", "refused"},
    };
    for (const auto& c : cases) {
        resource_list::ServerList list;
        std::string refused;
        std::string read;
        try {
            // The callback is called for an entry that is skipped for its path. That is no error:
            // the reading goes on without the entry, unlike a repeated path, which throws.
            resource_list::read_server_list(c.text, "", list,
                                            [&](std::string_view, const std::string&) { refused = "refused"; });
            for (const auto& e : list.entries())
                read += std::string(list.path_of(e)) + "|" + std::string(list.md5_of(e)) + "|" +
                        std::to_string(e.size) + ";";
        } catch (const engine::DuplicateKeyError&) {
            read = "error";
        }
        // An empty result means that no entry was kept, and then the callback must have run: for
        // "C:/x" the text is "refused". If neither happened, the empty string matches no case.
        EXPECT_EQ(read.empty() ? refused : read, c.read) << resource_list::printable(c.text);
    }
    // The first size is one above the largest signed 64-bit value, the second has 20 digits. Both
    // have to end in an error rather than wrap round.
    for (const char* too_large : {"a,x,9223372036854775808\n", "a,x,99999999999999999999\n"}) {
        resource_list::ServerList list;
        EXPECT_THROW(resource_list::read_server_list(too_large, "", list, nullptr), engine::FormatError) << too_large;
    }

    struct MapCase {
        std::string text;
        // The two readers treat carriage returns differently. From the MD5 followed by "\rx" the
        // packaged list yields the MD5 and "x", while the record keeps the carriage return in
        // between.
        std::string packaged, recorded;  // the value read for "a" by each reader
    };
    const std::vector<MapCase> map_cases = {
        {"a," + m + "\n", m, m},
        {"a," + m + "\r\n", m, m + "\r"},
        {"a," + m + "\r\r\n", m, m + "\r\r"},
        {"a," + m + "\rx\n", m + "x", m + "\rx"},
        {"a," + m + ",extra\n", m, m},
        {"a," + m + "\r,extra", m, m + "\r"},
        {"a,\n", "", ""},
    };
    for (const auto& c : map_cases) {
        OrderedMap packaged, recorded;
        std::optional<std::string> version;
        // The tested line stands between a version line and an entry with an empty path, so a
        // mistake about where it ends would spoil its neighbours. The empty path is a valid key in
        // this reader.
        resource_list::read_packaged_list("version,1.0\n" + c.text + "\n,empty\n", packaged, version);
        // Here the version line comes last and has no line feed, which also checks that the tested
        // line does not swallow what follows it.
        resource_list::read_local_record(c.text + "\nversion,1.0", recorded, version);
        EXPECT_EQ(packaged.get("a"), std::optional<std::string_view>(c.packaged)) << resource_list::printable(c.text);
        EXPECT_EQ(recorded.get("a"), std::optional<std::string_view>(c.recorded)) << resource_list::printable(c.text);
        EXPECT_EQ(packaged.get(""), std::optional<std::string_view>("empty"));
        EXPECT_EQ(version, "1.0");
    }
}

TEST_F(ListsTest, TheServerListsVersionIsTheCheckedVersionEvenWhenALaterLineEndsTheReading) {
    // The second line has no MD5 and ends the reading with an exception, but the version of the
    // line before it has already been stored and stays.
    EXPECT_THROW(VersionMgrAccess::TakeServerList(*mgr, "version,1.0.3.2\na.bytes\n"), engine::IndexOutOfRangeError);
    EXPECT_EQ(GameDefine::resVersion, "1.0.3.2");
    // The same for the packaged list, whose version goes into a setting of its own.
    EXPECT_THROW(VersionMgrAccess::TakePackagedList(*mgr, "version,1.0.3.1\na.bytes\n"), engine::IndexOutOfRangeError);
    EXPECT_EQ(GameDefine::baseVersion, "1.0.3.1");
}

// The error names the list and the line, never quotes the text: every faulty field holds the
// marker, which no message may repeat.
TEST(ListReaders, MalformedLinesEndTheReading) {
    // Picks the function to call and the exception to expect, so that one table can cover all
    // three readers.
    enum class Reader { Server, Packaged, Record };
    enum class Error { Index, Format, Duplicate };
    struct Case {
        Reader reader;
        std::string text;
        Error error;
        std::string message;
    };
    const std::string x = "marker-5e1f";
    const std::string server = "the server's list, line ";
    const std::vector<Case> cases = {
        {Reader::Server, "a.bytes," + kMd5Abc, Error::Index, server + "1: the line has no size"},
        {Reader::Server, "a.bytes" + x, Error::Index, server + "1: the line has no MD5"},
        {Reader::Server, "version", Error::Index, server + "1: the line is a version line without a version"},
        {Reader::Server, "a.bytes," + kMd5Abc + ",12kb" + x, Error::Format,
         server + "1: the size is not a decimal integer"},
        {Reader::Server, "a.bytes," + kMd5Abc + ",", Error::Format, server + "1: the size is not a decimal integer"},
        {Reader::Server, "a,x,1\r\nb,y," + x + "\r\n", Error::Format, server + "2: the size is not a decimal integer"},
        {Reader::Server, "a,x,-1\n", Error::Format, server + "1: the size is negative"},
        {Reader::Server, "a,x,1\n\nb,y,-9223372036854775808\n", Error::Format, server + "3: the size is negative"},
        {Reader::Server, "version,1.0\n" + x + "/a,x,1\nb,y,2\n" + x + "/a,z,3\n", Error::Duplicate,
         server + "4: the path is listed a second time"},
        {Reader::Packaged, "b" + x + "\n", Error::Index, "the packaged list, line 1: the line has no MD5"},
        {Reader::Packaged, "a,m\r\n" + x + "\r\n", Error::Index, "the packaged list, line 2: the line has no MD5"},
        {Reader::Packaged, x + ",m\n" + x + ",n\n", Error::Duplicate,
         "the packaged list, line 2: the path is listed a second time"},
        {Reader::Record, "a,m\nversion\n", Error::Index,
         "the local download record, line 2: the line is a version line without a version"},
        {Reader::Record, "a,m\n\n" + x + ",m\r\n" + x + ",n\r\n", Error::Duplicate,
         "the local download record, line 4: the path is listed a second time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(resource_list::printable(c.text));
        // Starts with an empty list and map for each case and runs the one reader the case names.
        auto read = [&c] {
            resource_list::ServerList list;
            OrderedMap map;
            std::optional<std::string> version;
            if (c.reader == Reader::Server) resource_list::read_server_list(c.text, "", list, nullptr);
            if (c.reader == Reader::Packaged) resource_list::read_packaged_list(c.text, map, version);
            if (c.reader == Reader::Record) resource_list::read_local_record(c.text, map, version);
        };
        std::string message;
        try {
            read();
            ADD_FAILURE() << "read without an error";
        } catch (const engine::IndexOutOfRangeError& e) {
            // Each handler checks that its kind of exception is the expected one and keeps the
            // message for the comparison after the try block.
            EXPECT_EQ(c.error, Error::Index);
            message = e.what();
        } catch (const engine::FormatError& e) {
            EXPECT_EQ(c.error, Error::Format);
            message = e.what();
        } catch (const engine::DuplicateKeyError& e) {
            EXPECT_EQ(c.error, Error::Duplicate);
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
        // The marker is in the input of most cases but in no expected message, so this guards
        // against a message that begins to quote the list.
        EXPECT_EQ(message.find(x), std::string::npos);
    }
    // Sizes whose sum leaves the signed 64-bit range: the list is refused, nothing overflows.
    for (const char* huge :
         {"a,x,9223372036854775807\nb,y,9223372036854775807\n", "a,x,9223372036854775807\nb,y,1\n"}) {
        resource_list::ServerList list;
        // Each size fits on its own; it is the sum that goes past the range, even by 1 in the
        // second text. That has its own exception type, different from the one for a single size
        // that is too large.
        EXPECT_THROW(resource_list::read_server_list(huge, "", list, nullptr), engine::ArgumentOutOfRangeError) << huge;
    }
    resource_list::ServerList largest;
    // The other side of the same limit: 9223372036854775806 + 1 is exactly the largest value and
    // is accepted.
    resource_list::read_server_list("a,x,9223372036854775806\nb,y,1\n", "", largest, nullptr);
    EXPECT_EQ(largest.total_size(), INT64_MAX);

    resource_list::ServerList list;
    EXPECT_THROW(resource_list::read_server_list("a,x,1\nb,y,2\na,z,3\n", "", list, nullptr),
                 engine::DuplicateKeyError);
    // The two entries read before the repeated path stay in the list, so a caller that catches the
    // error holds a partly filled list.
    EXPECT_EQ(list.size(), 2u);
    OrderedMap paths;
    std::optional<std::string> version;
    EXPECT_THROW(resource_list::read_packaged_list("a,x\na,y\n", paths, version), engine::DuplicateKeyError);
    // The map still holds "a" from the failed call above. The path "b" is new to it, so the
    // missing MD5 is what ends this reading.
    EXPECT_THROW(resource_list::read_packaged_list("b\n", paths, version), engine::IndexOutOfRangeError);
    EXPECT_THROW(resource_list::read_local_record("version\n", paths, version), engine::IndexOutOfRangeError);
}

TEST(ListReaders, PackagedListCleansMd5sAndTheRecordKeepsThemAndRecordTextRoundTrips) {
    OrderedMap packaged;
    std::optional<std::string> version;
    resource_list::read_packaged_list("version,1.0.3.0\r\nAndroid," + kMd5Abc + "\r\n", packaged, version);
    // The packaged list strips the carriage return from its MD5s, not from its version. The
    // version comparison copes with that, as it ignores the character.
    EXPECT_EQ(version, "1.0.3.0\r");
    EXPECT_EQ(packaged.get("Android"), std::optional<std::string_view>(kMd5Abc));

    OrderedMap recorded;
    std::optional<std::string> recorded_version;
    resource_list::read_local_record("version,1.0.3.1\nAndroid," + kMd5Abc + "\r\n", recorded, recorded_version);
    // The record keeps the carriage return, so such an MD5 is not equal to the clean one when
    // compared as text.
    EXPECT_EQ(recorded.get("Android"), std::optional<std::string_view>(kMd5Abc + "\r"));

    OrderedMap paths;
    paths.add("Android", kMd5Abc);
    paths.add("appres/a.bytes", kMd5Xyz);
    // Writes the version line first and then the entries in the map's order, each ended by a line
    // feed. Reading the text back below has to give the same keys in the same order.
    const std::string text = resource_list::record_text("1.0.3.2", paths);
    EXPECT_EQ(text, "version,1.0.3.2\nAndroid," + kMd5Abc + "\nappres/a.bytes," + kMd5Xyz + "\n");
    OrderedMap again;
    std::optional<std::string> again_version;
    resource_list::read_local_record(text, again, again_version);
    EXPECT_EQ(again.keys(), paths.keys());
    EXPECT_EQ(again_version, "1.0.3.2");
}

TEST_F(ListsTest, UnsafeServerPathsAreSkippedWithAnErrorLine) {
    // Three of the four paths are refused, for a ".." segment, a leading slash and a backslash.
    // The call still returns normally and the good entry after them is kept.
    VersionMgrAccess::TakeServerList(*mgr, "version,1.0.3.2\n../../etc/x," + kMd5Abc + ",3\n/abs," + kMd5Abc +
                                               ",3\na\\b," + kMd5Abc + ",3\nok/a.txt," + kMd5Abc + ",3\n");
    ASSERT_EQ(mgr->list_file().size(), 1u);
    EXPECT_EQ(*mgr->list_file()[0].res_path, "ok/a.txt");
    EXPECT_TRUE(
        log->contains(engine::Severity::Error, "Skipped list entry \"../../etc/x\": the path has a \"..\" segment"));
    // The message shows the path with its backslash doubled, so the log holds a\\b for the path
    // a\b; the literal here needs four.
    EXPECT_TRUE(log->contains(engine::Severity::Error, "Skipped list entry \"a\\\\b\": the path contains a backslash"));
}

TEST_F(ListsTest, Md5ComparisonListsChangedFilesWithoutACurrentCopyInListOrder) {
    // Stored copies: current for "changed_stored" and "new_stored", stale for "changed_stale".
    data.write("changed_stored.bytes", "abc");
    data.write("dir/new_stored.bytes", "abc");
    data.write("changed_stale.bytes", "old");
    // "same.bytes" is packaged with the server's MD5 and the three changed files with another. The
    // two new files are missing from the package.
    VersionMgrAccess::TakePackagedList(*mgr, "version,1.0.3.0\nsame.bytes," + kMd5Abc + "\nchanged_stored.bytes," +
                                                 kMd5Xyz + "\nchanged_missing.bytes," + kMd5Xyz +
                                                 "\nchanged_stale.bytes," + kMd5Xyz + "\n");
    // The record has an outdated MD5 for "same.bytes" and one path that the server does not list
    // at all, to show what the comparison does with each.
    VersionMgrAccess::TakeLocalRecord(*mgr, "version,1.0.3.1\nsame.bytes," + kMd5Xyz + "\nother.bytes,123\n");
    // All six files carry the MD5 of "abc". Their order here sets the order of the update list:
    // new_missing, changed_missing, changed_stale, with the current files left out.
    VersionMgrAccess::TakeServerList(*mgr, "version,1.0.3.2\nnew_missing.bytes," + kMd5Abc + ",3\nsame.bytes," +
                                               kMd5Abc + ",3\nchanged_stored.bytes," + kMd5Abc +
                                               ",3\nchanged_missing.bytes," + kMd5Abc + ",3\nchanged_stale.bytes," +
                                               kMd5Abc + ",3\ndir/new_stored.bytes," + kMd5Abc + ",3\n");
    ASSERT_TRUE(VersionMgrAccess::CompareVersion(*mgr));
    VersionMgrAccess::CompareMd5Local(*mgr);

    std::vector<std::string> listed;
    for (const auto& item : mgr->list_need_update()) listed.push_back(*item.res_path);
    EXPECT_EQ(listed, (std::vector<std::string>{"new_missing.bytes", "changed_missing.bytes", "changed_stale.bytes"}));
    // The packaged copy of "same.bytes" is current again, so its old download leaves the record;
    // both current stored copies are recorded with the list's MD5.
    EXPECT_EQ(mgr->dicDownLoadLocalPath.keys(),
              (std::vector<std::string>{"other.bytes", "changed_stored.bytes", "dir/new_stored.bytes"}));
    // This path was not in the record before. Comparing the stored copy added it, which saves a
    // download of bytes that are already there.
    EXPECT_EQ(*mgr->dicDownLoadLocalPath.get("changed_stored.bytes"), kMd5Abc);
    EXPECT_TRUE(mgr->CheckFileIsInVersionFile("dir/new_stored.bytes"));
    EXPECT_FALSE(mgr->CheckFileIsInVersionFile("same.bytes"));
    // The line for "changed_stored.bytes": the stored copy and the server agree, and the packaged
    // copy differs from both.
    EXPECT_TRUE(log->contains("Down:" + kMd5Abc + " res:" + kMd5Abc + " pack:" + kMd5Xyz));
    EXPECT_TRUE(log->contains("res:|" + kMd5Abc + "| pack:|" + kMd5Xyz + "|"));
    EXPECT_TRUE(log->contains("listNeedUpdate Count:3"));
}

TEST_F(ListsTest, RecordOlderThanThePackageIsNotUsed) {
    data.write("Android", "abc");
    VersionMgrAccess::TakePackagedList(*mgr, "version,1.0.4.0\nAndroid," + kMd5Xyz + "\n");
    VersionMgrAccess::TakeLocalRecord(*mgr, "version,1.0.3.5\nAndroid," + kMd5Abc + "\n");
    EXPECT_FALSE(VersionMgrAccess::local_version(*mgr).has_value());
    EXPECT_FALSE(mgr->CheckFileIsInVersionFile("Android"));
    EXPECT_TRUE(engine::files::exists(data.str() + "/Android"));  // files stay on disk

    auto same = VersionMgr::Create();
    VersionMgrAccess::TakePackagedList(*same, "version,1.0.4.0\nAndroid," + kMd5Xyz + "\n");
    VersionMgrAccess::TakeLocalRecord(*same, "version,1.0.4.0\nAndroid," + kMd5Abc + "\n");
    // A record with exactly the package's version is still used; just a lower one is dropped.
    EXPECT_TRUE(same->CheckFileIsInVersionFile("Android"));
    EXPECT_FALSE(same->CheckFileIsInVersionFile("android"));  // keys differ by case
}

TEST_F(ListsTest, WithoutADataFolderNothingIsReadOrWrittenOutsideIt) {
    // With an empty root, a slash and then "etc/hostname" would make an absolute path outside any
    // data folder. The comparison has to throw before it looks at such a file.
    DownloadConfig::downLoadPath = "";
    VersionMgrAccess::TakeServerList(*mgr, "version,1.0.3.2\netc/hostname," + kMd5Abc + ",3\n");
    VersionMgrAccess::TakePackagedList(*mgr, "version,1.0.3.0\n");
    EXPECT_THROW(VersionMgrAccess::CompareMd5Local(*mgr), engine::IoError);

    // Nothing to download needs no folder: the update is done, as with one.
    auto nothing = VersionMgr::Create();
    bool ended = false;
    // With nothing to update, the end callback runs before the call returns, so the flag can be
    // read directly afterwards. The progress callback must not run at all.
    nothing->DownLoadFiles([](float) { ADD_FAILURE() << "no progress without a download"; },
                           [&ended] { ended = true; });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(nothing->isDone());
}

TEST_F(ListsTest, RefusedListEntriesReachTheEngineLogWithTheGameLogOff) {
    Debug::EnableLog = false;
    VersionMgrAccess::TakeServerList(*mgr, "version,1.0.3.2\n../x," + kMd5Abc + ",3\nok.txt," + kMd5Abc + ",3\n");
    // Compares the complete log, so the refused path gives exactly one warning and the accepted
    // entry gives no line. With the game's log on, the refusal also shows as the "Skipped list
    // entry" error of the test further above.
    EXPECT_EQ(log->lines(),
              (std::vector<engine::CaptureSink::Line>{
                  {engine::Severity::Warning, "Update: list entry \"../x\" refused: the path has a \"..\" segment"}}));
}

class VersionHelperTest : public testing_support::SystemTest {};

TEST_F(VersionHelperTest, Md5OfAFile) {
    TempDir dir;
    EXPECT_EQ(VersionHelper::GetMd5Val(dir.write("a", "abc")), kMd5Abc);
    EXPECT_ANY_THROW(VersionHelper::GetMd5Val(dir.str() + "/missing"));
}

TEST_F(VersionHelperTest, ParseAndConvertTheThreeFieldForm) {
    engine::ScopedCapture log;
    Debug::EnableLog = true;

    std::shared_ptr<VersionFileModel> model;
    // Each line but the last holds a path, an MD5 and a version; the last one holds the version of
    // the whole set. The model is handed back through the second argument.
    VersionHelper::ParseVersionFile(std::string("a,m1,1.0\nb,m2,1.1\n2.0"), model);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->files.size(), 2u);
    EXPECT_EQ(model->files.at("b").md5(), "m2");
    EXPECT_EQ(model->resVersion, "2.0");

    std::shared_ptr<VersionFileModel> trailing;
    // The text ends with a line feed, so its last line is empty, and that empty text becomes the
    // version of the set. The file before it is still read.
    VersionHelper::ParseVersionFile(std::string("a,m1,1.0\n"), trailing);
    EXPECT_EQ(trailing->files.size(), 1u);
    EXPECT_EQ(trailing->resVersion, "");

    std::shared_ptr<VersionFileModel> shorter;
    // One line with two fields gives up the whole text: the good line for "b" is lost as well and
    // the version falls back to "0.0". The caller gets an empty model and an error in the log, not
    // an exception.
    VersionHelper::ParseVersionFile(std::string("a,m1\nb,m2,1\n3.0"), shorter);
    EXPECT_TRUE(shorter->files.empty());
    EXPECT_EQ(shorter->resVersion, "0.0");
    EXPECT_TRUE(log->contains(engine::Severity::Error, "Can not parse last update file with content a,m1"));

    // An absent text is treated differently from a malformed one: it throws.
    EXPECT_THROW(VersionHelper::ParseVersionFile(std::nullopt, model), engine::NullReferenceError);

    VersionFileModel empty;
    // A model that was never filled writes the fixed header line and its default version "0.0".
    EXPECT_EQ(VersionHelper::ConvertVersionFileToString(empty), "Version,1.0.3.0\n0.0");
    // The header is skipped on the way back, so the two round-trip.
    std::shared_ptr<VersionFileModel> again;
    // The header has two fields, the same shape that made "a,m1" fail above, so it must not be
    // parsed as a file line.
    VersionHelper::ParseVersionFile(VersionHelper::ConvertVersionFileToString(*model), again);
    EXPECT_EQ(again->files.size(), 2u);
    EXPECT_EQ(again->files.at("a").version(), "1.0");
    EXPECT_EQ(again->resVersion, "2.0");
}

}  // namespace

namespace {

TEST(OrderedMapTest, KeepsFirstAddedOrderThroughReplacesErasesAndGrowth) {
    OrderedMap map;
    std::vector<std::string> expected;
    // 3000 keys make the map grow several times while it is being filled; the expected order is
    // kept beside it.
    for (int i = 0; i < 3000; ++i) {
        std::string key = "appres/group" + std::to_string(i % 7) + "/item" + std::to_string(i) + ".bytes";
        map.add(key, "v" + std::to_string(i));
        expected.push_back(key);
    }
    // add() refuses a key that is present, while set() below replaces the value and leaves the key
    // where it is.
    EXPECT_THROW(map.add(expected[5], "again"), engine::DuplicateKeyError);
    map.set(expected[1], "replaced");  // keeps its place
    std::vector<std::string> drop;
    // Takes the even indexes, 1500 of the 3000 keys, so half of the map is erased in one call.
    for (int i = 0; i < 3000; i += 2) drop.push_back(expected[static_cast<std::size_t>(i)]);
    map.erase_all(drop);           // enough to compact
    map.set(expected[0], "back");  // an erased key comes back at the end
    // An erased key counts as absent, so add() takes it without a duplicate error and puts it
    // behind the one set() has just brought back.
    map.add(expected[2], "back too");

    std::vector<std::string> order;
    // The odd indexes were not erased and keep their order. With the two returned keys behind
    // them, 1502 keys are expected.
    for (int i = 1; i < 3000; i += 2) order.push_back(expected[static_cast<std::size_t>(i)]);
    order.push_back(expected[0]);
    order.push_back(expected[2]);
    EXPECT_EQ(map.keys(), order);
    EXPECT_EQ(map.size(), order.size());
    EXPECT_EQ(map.get(expected[1]), std::optional<std::string_view>("replaced"));
    EXPECT_EQ(map.get(expected[0]), std::optional<std::string_view>("back"));
    EXPECT_FALSE(map.get(expected[4]).has_value());
    // The same variable goes through three lookups. Whatever it holds by then, the answers have to
    // be right, also for a key that is not in the map.
    std::size_t hint = 0;
    EXPECT_EQ(map.get(expected[3], hint), std::optional<std::string_view>("v3"));
    EXPECT_EQ(map.get(expected[5], hint), std::optional<std::string_view>("v5"));
    EXPECT_FALSE(map.get("absent", hint).has_value());
    // Views into the map itself survive its growth.
    std::string_view own = *map.get(expected[7]);
    // The value passed in lies in the map's own storage. Adding an entry may move that storage, so
    // the text must not be read from the old place after the move.
    map.set("copy", own);
    EXPECT_EQ(map.get("copy"), std::optional<std::string_view>("v7"));
}

}  // namespace
