#include <gtest/gtest.h>

#include "engine/log/AddressRedaction.h"
#include "engine/log/Log.h"

namespace {

TEST(AddressRedaction, EveryAddressInATextLosesItsUserInformation) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"++++http://user:pw@127.0.0.1:8080/tv3update?a=1", "++++http://***@127.0.0.1:8080/tv3update?a=1"},
        {"ResURL: https://token@cdn.example/res/", "ResURL: https://***@cdn.example/res/"},
        {"from http://a:b@h/x to \"ftp://c@d\" and <file://e@f/g>",
         "from http://***@h/x to \"ftp://***@d\" and <file://***@f/g>"},
        {"twice: http://u@h1/ http://u@h2/", "twice: http://***@h1/ http://***@h2/"},
        {"a line\nhttp://u:p@h/\tnext", "a line\nhttp://***@h/\tnext"},
        // An "@" after the host is not user information; neither is one outside an address.
        {"http://127.0.0.1/a@b?mail=x@y#z@w", std::nullopt},
        {"mail me@example.org, see http://host/", std::nullopt},
        {"no address at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(engine::redacted_addresses(text), expected) << text;
}

TEST(AddressRedaction, NoLogSinkSeesAPassword) {
    engine::ScopedCapture log;
    engine::Log::info("OnJump: http://user:secretpw@127.0.0.1/page");
    engine::Log::error("plain line");
    EXPECT_EQ(log->texts(), (std::vector<std::string>{"OnJump: http://***@127.0.0.1/page", "plain line"}));
}

}  // namespace
