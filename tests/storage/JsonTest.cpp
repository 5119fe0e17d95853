/*
 * Checks JSON parsing, writing and the mapping between JSON members and the fields of a C++
 * struct. Mapping parses the text into a tree, then visits the struct's fields by name; writing
 * visits the same fields in the same order. Two rules run through the tests: a member that is
 * absent, null or of the wrong type leaves its field as it was, and parse errors tell the position
 * without repeating the input. Limits on size and nesting guard the parser.
 */
#include <gtest/gtest.h>

#include "engine/json/Json.h"

namespace {

namespace json = engine::json;

// The defaults of code, ratio and name are not zero or empty, so a test can tell a field that was
// left alone from one that was reset.
struct Record {
    int code = 7;
    std::int64_t total = 0;
    unsigned count = 0;
    bool flag = false;
    double ratio = 0.5;
    std::string name = "default";
    std::optional<std::string> url;

    // One visitor function serves both directions, reading and writing. The strings are the member
    // names in the JSON, and the order of the calls is the order of the output, so a new field
    // takes part only once it is listed here.
    template <class V>
    void fields(V& v) {
        v("code", code);
        v("total", total);
        v("count", count);
        v("flag", flag);
        v("ratio", ratio);
        v("name", name);
        v("url", url);
    }
};

TEST(JsonMapping, MapsMembersByName) {
    // 5000000000 does not fit into 32 bits, so it shows that total is read at full width. The
    // whole number 2 is accepted for a double, and the unknown member "extra" is skipped without
    // an error.
    auto record = json::from_text<Record>(
        R"({"total": 5000000000, "flag": true, "ratio": 2, "name": "名前", "url": "", "extra": {"x": 1}})");
    EXPECT_EQ(record.code, 7) << "absent members keep their defaults";
    EXPECT_EQ(record.total, 5000000000);
    EXPECT_TRUE(record.flag);
    EXPECT_DOUBLE_EQ(record.ratio, 2.0);
    EXPECT_EQ(record.name, "名前");
    // An empty string is a present value and must not be confused with an absent url.
    EXPECT_EQ(record.url, std::optional<std::string>(""));

    // Null leaves a member as it is, including a present optional.
    json::map_onto(R"({"code": null, "name": null, "url": null, "count": 3})", record);
    EXPECT_EQ(record.code, 7);
    EXPECT_EQ(record.name, "名前");
    EXPECT_EQ(record.url, std::optional<std::string>(""));
    EXPECT_EQ(record.count, 3u);

    EXPECT_EQ(json::from_text<Record>("{}").url, std::nullopt);
}

TEST(JsonMapping, WrongTypesNameTheMemberAndLeaveItUnchanged) {
    // No conversion is attempted, even where one looks harmless: 1 is not a flag, true is not a
    // number, and 1e3 is refused for an integer because it is written as a floating-point number.
    // 3000000000 is an integer but exceeds the int maximum of 2147483647, and -1 does not fit an
    // unsigned field.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"code": "1"})", "code"},      {R"({"code": 1.5})", "code"},
        {R"({"code": true})", "code"},     {R"({"code": 3000000000})", "code"},
        {R"({"count": -1})", "count"},     {R"({"flag": 1})", "flag"},
        {R"({"ratio": "0.5"})", "ratio"},  {R"({"name": 5})", "name"},
        {R"({"name": {"a": 1}})", "name"}, {R"({"url": 5})", "url"},
        {R"({"url": ["x"]})", "url"},      {R"({"total": 1e3})", "total"},
    };
    for (const auto& [text, member] : cases) {
        // A new record for each case, so that a field changed by one text cannot hide or cause a
        // failure in the next.
        Record record;
        try {
            json::map_onto(text, record);
            ADD_FAILURE() << text << " was accepted";
        } catch (const json::JsonTypeError& e) {
            // The quotes are part of the search, so the name has to appear as a quoted member and
            // not by chance inside another word.
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + member + "\""), std::string::npos) << e.what();
        }
        EXPECT_EQ(record.code, 7);
        EXPECT_EQ(record.count, 0u);
        EXPECT_EQ(record.name, "default");
        EXPECT_EQ(record.url, std::nullopt);
    }
    Record record;
    // Only an object has members to map, so a list or a plain string at the top is a type error as
    // a whole.
    EXPECT_THROW(json::map_onto("[1, 2]", record), json::JsonTypeError);
    EXPECT_THROW(json::map_onto("\"text\"", record), json::JsonTypeError);
}

TEST(JsonMapping, WritesMembersInDeclaredOrderCompactly) {
    Record record;
    record.name = "a \"quoted\" é";
    EXPECT_EQ(json::to_text(record),
              R"({"code":7,"total":0,"count":0,"flag":false,"ratio":0.5,"name":"a \"quoted\" é","url":null})");
    record.url = "https://x";
    auto again = json::from_text<Record>(json::to_text(record));
    EXPECT_EQ(again.url, record.url);
    EXPECT_EQ(again.name, record.name);

    // A tree keeps the order of its members.
    EXPECT_EQ(json::write(json::parse(R"({ "z": 1, "a": [true, null], "m": {} })")),
              R"({"z":1,"a":[true,null],"m":{}})");
    // These two bytes are not valid UTF-8. The tree accepts them, and the writer refuses them
    // rather than produce text that other parsers would reject.
    EXPECT_THROW(json::write(json::Json(std::string("\xff\xfe"))), json::JsonTypeError);
}

TEST(JsonParse, ErrorsGiveThePositionButNotTheText) {
    struct Case {
        std::string text;
        std::size_t line, column;
    };
    const Case cases[] = {
        {"{\"a\": 1,\n \"secret\": \"hunter2", 2, 20},
        {"{\"a\": tru3}", 1, 10},
        {"", 1, 1},
        {"{} trailing", 1, 6},                      // the lexer notices at "a"
        {"[\"a'; expected hunter2\x01\"]", 1, 23},  // a text that mimics the parser's own words
    };
    for (const Case& c : cases) {
        try {
            json::parse(c.text);
            ADD_FAILURE() << c.text;
        } catch (const json::JsonParseError& e) {
            EXPECT_EQ(e.line, c.line) << c.text << ": " << e.what();
            EXPECT_EQ(e.column, c.column) << c.text << ": " << e.what();
            std::string message = e.what();
            EXPECT_NE(message.find("line " + std::to_string(c.line)), std::string::npos) << message;
            EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
            EXPECT_EQ(message.find("tru3"), std::string::npos) << message;
            EXPECT_EQ(message.find("trailing"), std::string::npos) << message;
        }
    }
    // The number is beyond the range of a double and must be an error, not infinity.
    EXPECT_THROW(json::parse("[1e999]"), json::JsonParseError);
}

}  // namespace

namespace {

// For example, nested(2) gives "[[1]]", which is two levels deep.
std::string nested(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The shape of a hostile version-check answer: a small object around a very deep list.
std::string deep_answer(std::size_t depth) { return R"({"code":0,"ecp":0,"data":)" + nested(depth) + "}"; }

TEST(JsonParse, NestingIsBoundedBeforeAnyTreeIsBuilt) {
    struct Case {
        std::string text;
        bool accepted;
        std::size_t column;  // of the bracket past the limit
    };
    // The limit is 64 levels, and objects count like lists. In deep_answer the object is level 1,
    // so 63 lists still fit. With more, the 64th list bracket is the one too many: 25 characters
    // stand before the first, so it sits at column 25 + 64 = 89.
    const Case cases[] = {
        {nested(64), true, 0},
        {nested(65), false, 65},
        {deep_answer(63), true, 0},
        {deep_answer(40000), false, 89},
        {"[\"" + std::string(1000, '[') + "\"]", true, 0},      // brackets in a text do not count
        {"[\"\\\"" + std::string(1000, '{') + "\"]", true, 0},  // nor after an escaped quote
        {std::string(40000, '[') + std::string(40000, ']'), false, 65},
    };
    for (const Case& c : cases) {
        // Cuts the text shown on failure, since some cases are 80000 characters long.
        SCOPED_TRACE(c.text.substr(0, 80));
        if (c.accepted) {
            EXPECT_NO_THROW(json::parse(c.text));
            continue;
        }
        try {
            // The second argument names the input, and the error message has to begin with it.
            json::parse(c.text, "the version-check answer");
            ADD_FAILURE() << "accepted";
        } catch (const json::JsonParseError& e) {
            EXPECT_EQ(e.fault, json::JsonParseError::Fault::TooDeep);
            EXPECT_EQ(e.line, 1u);
            EXPECT_EQ(e.column, c.column);
            EXPECT_EQ(std::string(e.what()),
                      "the version-check answer: JSON nested deeper than 64 levels at line 1, column " +
                          std::to_string(c.column));
        }
    }
    // Records map through the same parse: the deep answer is refused, not crashed on.
    EXPECT_THROW(json::from_text<Record>(deep_answer(40000)), json::JsonParseError);
    // The other way of parsing has to obey the same limit.
    EXPECT_THROW(json::parse_unordered(nested(100000)), json::JsonParseError);
    // The limits can be set per call, bytes first and then depth. At a depth limit of exactly 200,
    // a text with 200 levels passes.
    EXPECT_NO_THROW(json::parse(nested(200), {}, {json::kDefaultMaxBytes, 200}));
}

TEST(JsonParse, SizeIsBoundedAndTheErrorNamesInputAndLimit) {
    std::string text = "{\"secret\": \"" + std::string(2000, 'x') + "\"}";
    try {
        // The text has 12 + 2000 + 2 = 2014 bytes, so it exceeds this limit of 1024 although it is
        // valid JSON.
        json::parse(text, "host profile p.json", {1024, 64});
        ADD_FAILURE() << "accepted";
    } catch (const json::JsonParseError& e) {
        EXPECT_EQ(e.fault, json::JsonParseError::Fault::TooLarge);
        EXPECT_EQ(std::string(e.what()), "host profile p.json: JSON text of " + std::to_string(text.size()) +
                                             " bytes is over the limit of 1024 bytes");
    }
    // The limit is inclusive: a text of exactly that many bytes is accepted.
    EXPECT_NO_THROW(json::parse(text, "p", {text.size(), 64}));
    EXPECT_THROW(json::parse(std::string(json::kDefaultMaxBytes + 1, ' ')), json::JsonParseError) << "default limit";
    // A syntax error names the input too, still without its bytes.
    try {
        json::parse("{\"secret\": hunter2}", "settings.json");
        ADD_FAILURE() << "accepted";
    } catch (const json::JsonParseError& e) {
        EXPECT_EQ(e.fault, json::JsonParseError::Fault::Syntax);
        // rfind with position 0 matches only at the start, so this compares the beginning and
        // leaves the wording after the column open.
        EXPECT_EQ(std::string(e.what()).rfind("settings.json: JSON parse error at line 1, column 12: ", 0), 0u)
            << e.what();
        EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
}

TEST(JsonMapping, LenientMappingKeepsDefaultsOfWrongMembersAndReportsEach) {
    Record record;
    std::vector<std::string> reports;
    // Each wrong member is passed to the callback instead of ending the mapping, so the fields
    // after it are still visited.
    json::map_onto_leniently(json::parse(R"({"code": "4", "total": 9, "flag": 1, "url": 5, "count": -1})"), record,
                             [&](const json::JsonTypeError& e) { reports.push_back(e.what()); });
    EXPECT_EQ(record.code, 7);
    EXPECT_EQ(record.total, 9) << "members of the right type are still mapped";
    EXPECT_FALSE(record.flag);
    EXPECT_EQ(record.url, std::nullopt);
    EXPECT_EQ(record.count, 0u);
    // Reports follow the order in which the struct lists its fields, not the order in the text:
    // "count" stands last in the input but is reported second. Its value is a number of the right
    // kind, so the complaint is about range.
    EXPECT_EQ(reports,
              (std::vector<std::string>{
                  R"(member "code" has the wrong type (string))", R"(member "count" is out of range)",
                  R"(member "flag" has the wrong type (number))", R"(member "url" has the wrong type (number))"}));
    // Leniency applies to members only. With a list at the top there is nothing to map, so the
    // call throws instead of using the callback.
    EXPECT_THROW(json::map_onto_leniently(json::parse("[1]"), record, [](const json::JsonTypeError&) {}),
                 json::JsonTypeError);
}

}  // namespace
