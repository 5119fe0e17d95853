#include <gtest/gtest.h>

#include "engine/json/Json.h"

namespace {

namespace json = engine::json;

struct Record {
    int code = 7;
    std::int64_t total = 0;
    unsigned count = 0;
    bool flag = false;
    double ratio = 0.5;
    std::string name = "default";
    std::optional<std::string> url;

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
    auto record = json::from_text<Record>(
        R"({"total": 5000000000, "flag": true, "ratio": 2, "name": "名前", "url": "", "extra": {"x": 1}})");
    EXPECT_EQ(record.code, 7) << "absent members keep their defaults";
    EXPECT_EQ(record.total, 5000000000);
    EXPECT_TRUE(record.flag);
    EXPECT_DOUBLE_EQ(record.ratio, 2.0);
    EXPECT_EQ(record.name, "名前");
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
    const std::pair<const char*, const char*> cases[] = {
        {R"({"code": "1"})", "code"},         {R"({"code": 1.5})", "code"},
        {R"({"code": true})", "code"},        {R"({"code": 3000000000})", "code"},
        {R"({"count": -1})", "count"},        {R"({"flag": 1})", "flag"},
        {R"({"ratio": "0.5"})", "ratio"},     {R"({"name": 5})", "name"},
        {R"({"name": {"a": 1}})", "name"},    {R"({"url": 5})", "url"},
        {R"({"url": ["x"]})", "url"},         {R"({"total": 1e3})", "total"},
    };
    for (const auto& [text, member] : cases) {
        Record record;
        try {
            json::map_onto(text, record);
            ADD_FAILURE() << text << " was accepted";
        } catch (const json::JsonTypeError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + member + "\""), std::string::npos) << e.what();
        }
        EXPECT_EQ(record.code, 7);
        EXPECT_EQ(record.count, 0u);
        EXPECT_EQ(record.name, "default");
        EXPECT_EQ(record.url, std::nullopt);
    }
    Record record;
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
    EXPECT_EQ(json::write(json::parse(R"({ "z": 1, "a": [true, null], "m": {} })")), R"({"z":1,"a":[true,null],"m":{}})");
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
        {"{} trailing", 1, 6},  // the lexer notices at "a"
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
    EXPECT_THROW(json::parse("[1e999]"), json::JsonParseError);
}

}  // namespace
