/*
 * Holds three address helpers to tables of input and expected output: escaping for a request,
 * hiding user information, and reducing an address to its origin. The escaping table runs as
 * parameterized tests with a result for each row, while the other two loop inside a single test
 * and print the address when a row fails.
 */
#include "engine/http/UrlEncoding.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

namespace {

struct EncodingCase {
    std::string address;
    std::string expected;
};

// gtest finds this through the namespace of the type; without it a failing row would be shown as
// the raw bytes of the struct.
void PrintTo(const EncodingCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.address); }

class EncodeUrl : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodeUrl, EncodesOnlyWhatAUrlCannotCarry) {
    EXPECT_EQ(engine::encode_url(GetParam().address), GetParam().expected);
}

// A '%' counts as an escape only with two hexadecimal digits after it: in "%zz%4" neither does, so
// both become "%25". The last row is built from a character list because a string made from a
// plain literal would stop at the '\0' that must come out as "%00".
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeUrl,
    ::testing::Values(EncodingCase{"", ""}, EncodingCase{"http://h:8080/a/b.txt", "http://h:8080/a/b.txt"},
                      EncodingCase{"http://h/a b/c d.txt", "http://h/a%20b/c%20d.txt"},
                      EncodingCase{"file:///data/数据.bytes", "file:///data/%E6%95%B0%E6%8D%AE.bytes"},
                      EncodingCase{"http://h/\xC3\xBC", "http://h/%C3%BC"},
                      // existing escapes stay; a '%' that starts none is escaped itself
                      EncodingCase{"http://h/a%20b%2Fc%c3%bc", "http://h/a%20b%2Fc%c3%bc"},
                      EncodingCase{"http://h/100%", "http://h/100%25"},
                      EncodingCase{"http://h/%zz%4", "http://h/%25zz%254"},
                      // reserved and unreserved characters stay, "+" included (signatures carry it)
                      EncodingCase{"http://u@h/p;x?a=1&b=x+y/z==,$!'()*[]:#frag~-._",
                                   "http://u@h/p;x?a=1&b=x+y/z==,$!'()*[]:#frag~-._"},
                      EncodingCase{"http://h/\"<>\\^`{|}", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D"},
                      EncodingCase{std::string{'a', '\t', 'b', '\r', '\n', '\x01', '\x7F', '\0'},
                                   "a%09b%0D%0A%01%7F%00"}));

}  // namespace

namespace {

TEST(RedactAddress, HidesUserInformationAndNothingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:password@h:8080/a?b=c", "http://***@h:8080/a?b=c"},
        {"https://token@h/", "https://***@h/"},
        {"http://h/a@b", "http://h/a@b"},  // an "@" in the path is not user information
        {"http://h/?mail=a@b", "http://h/?mail=a@b"},
        {"http://a@b@h/x", "http://***@h/x"},  // the last "@" of the authority ends it
        {"Version.txt", "Version.txt"},
        {"", ""},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(engine::redact_address(address), expected) << address;
}

}  // namespace

namespace {

TEST(OriginOf, IsTheLowerCasedSchemeAndAuthorityWithoutUserInformation) {
    // The port stays in the origin. Text without a scheme has none, and an empty scheme as in
    // "://h/" counts the same.
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP://Res.Example.com:8080/server/Version.txt?t=1", "http://res.example.com:8080"},
        {"http://user:password@h/a", "http://h"},
        {"https://h", "https://h"},
        {"http://h?x=1", "http://h"},
        {"Version.txt", ""},
        {"://h/", ""},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(engine::origin_of(address), expected) << address;
}

}  // namespace
