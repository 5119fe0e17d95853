#include <gtest/gtest.h>

#include "engine/core/Errors.h"
#include "host/HostCipher.h"
#include "host/HostProfile.h"
#include "support/TestPaths.h"

using host::HostProfile;
using host::When;

TEST(HostProfile, ReadsEveryMemberAndKeepsDefaultsForTheRest) {
    auto profile = HostProfile::parse(R"({
        "privacy": {"answer": "onAgreeAlready", "when": "create"},
        "config": {"get_config": {"ysdk_flag": true}, "on_get_config": {"when": {"after": "create", "frames": 2}}},
        "device_id": "d1",
        "td_id": null
    })",
                                      "p.json");
    ASSERT_TRUE(profile.privacy);
    EXPECT_EQ(profile.privacy->message.name, "onAgreeAlready");
    EXPECT_EQ(profile.privacy->when.after, When::After::Create);
    EXPECT_EQ(profile.get_config, R"({"ysdk_flag":true})");
    ASSERT_TRUE(profile.on_get_config);
    EXPECT_EQ(profile.on_get_config->message.text, profile.get_config) << "the callback brings getConfig's text";
    EXPECT_EQ(profile.on_get_config->when.frames, 2);
    EXPECT_EQ(profile.client_info, R"({"device_id":"d1"})");
    EXPECT_FALSE(profile.td_id);
    EXPECT_EQ(profile.channel_name, "web");
    EXPECT_EQ(profile.network, 1);

    auto defaults = HostProfile::parse("{}", "empty.json");
    ASSERT_TRUE(defaults.privacy);
    EXPECT_EQ(defaults.privacy->message.name, "onAgreeAndEnter");
    EXPECT_EQ(defaults.privacy->when.after, When::After::Splash);
    EXPECT_FALSE(defaults.on_get_config);
    EXPECT_FALSE(HostProfile::parse(R"({"privacy": {"answer": "none"}})", "x").privacy);
}

TEST(HostProfile, ErrorsNameTheFileAndTheMember) {
    struct Case {
        const char* text;
        const char* key;
    };
    const Case cases[] = {
        {R"({"privacy": {"answer": "yes"}})", "\"privacy.answer\""},
        {R"({"privacy": {"when": {"frames": -1}}})", "\"privacy.when.frames\""},
        {R"({"privacy": {"when": {"frames": 1, "seconds": 1}}})", "\"privacy.when\""},
        {R"({"privacy": {"when": {"after": "later"}}})", "\"privacy.when.after\""},
        {R"({"cipher_key": "abcd"})", "\"cipher_key\""},
        {R"({"screen": {"width": "wide"}})", "\"screen.width\""},
        {R"({"network": 4294967296})", "\"network\""},
        {R"({"reward_video": [{"name": "onVideoStart"}]})", "\"reward_video[0].name\""},
        {R"({"client_info": []})", "\"client_info\""},
        {R"({"wechat_cod": "x"})", "\"wechat_cod\""},
        {R"({"config": {"on_get_config": {"txt": ""}}})", "\"config.on_get_config.txt\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            HostProfile::parse(c.text, "/tmp/bad-profile.json");
            ADD_FAILURE() << "accepted";
        } catch (const engine::FormatError& error) {
            std::string message = error.what();
            EXPECT_NE(message.find("/tmp/bad-profile.json"), std::string::npos) << message;
            EXPECT_NE(message.find(c.key), std::string::npos) << message;
        }
    }
    EXPECT_THROW(HostProfile::parse("{not json", "f.json"), engine::FormatError);
    try {
        HostProfile::load("/nonexistent/host-profile.json");
        ADD_FAILURE() << "loaded";
    } catch (const engine::IoError& error) {
        EXPECT_NE(std::string(error.what()).find("/nonexistent/host-profile.json"), std::string::npos);
    }
}

TEST(HostProfile, ErrorsNeverCarryTheSecrets) {
    const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeZ";
    try {
        HostProfile::parse(R"({"cipher_key": ")" + secret + R"("})", "p.json");
        ADD_FAILURE() << "accepted";
    } catch (const engine::FormatError& error) {
        EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos);
    }
    // Malformed profiles whose faulty token is the signing secret itself.
    const std::string signing = "hmac-signing-secret-4711";
    const std::string malformed[] = {
        R"({"ngister_secret" ")" + signing + R"("})",
        R"({"ngister_secret": ")" + signing,
        "{\"ngister_secret\": \"" + signing + "\x01\"}",
        R"({"ngister_secret": ")" + signing + R"(" "network": 1})",
    };
    for (const auto& text : malformed) {
        try {
            HostProfile::parse(text, "p.json");
            ADD_FAILURE() << "accepted";
        } catch (const engine::FormatError& error) {
            std::string message = error.what();
            EXPECT_EQ(message.find("4711"), std::string::npos) << message;
            EXPECT_EQ(message.rfind("host profile p.json: not valid JSON (JSON parse error at line 1, column ", 0), 0u)
                << message;
        }
    }
}

TEST(HostProfile, DeepProfilesAreRefusedNamingTheFile) {
    const std::string text = R"({"client_info": {"a": )" + std::string(40000, '[') + std::string(40000, ']') + "}}";
    try {
        HostProfile::parse(text, "deep.json");
        ADD_FAILURE() << "accepted";
    } catch (const engine::FormatError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "host profile deep.json: not valid JSON (JSON nested deeper than 64 levels at line 1, column 85)");
    }
}

TEST(HostCipher, RoundTripsAndRejectsForeignTexts) {
    testing_support::TempDir dir;
    auto profile = HostProfile::load(dir.write("profile.json", R"({"cipher_key": ")" + std::string(64, 'a') + R"("})"));
    host::HostCipher cipher(profile);
    for (const std::string& plain :
         {std::string(), std::string("x"), std::string(1000, 'z'), std::string("{\"a\":\"\\\"\"}")}) {
        auto sealed = cipher.encipher(plain);
        EXPECT_EQ(sealed.find('"'), std::string::npos);
        EXPECT_EQ(cipher.decipher(sealed), plain);
    }
    auto other = host::HostCipher::from_hex_key(std::string(64, 'b'));
    EXPECT_THROW(other.decipher(cipher.encipher("secret")), engine::FormatError);
    EXPECT_THROW(cipher.decipher("AAAA"), engine::FormatError);
    EXPECT_THROW(host::HostCipher(HostProfile{}), engine::FormatError) << "no key, no cipher";
    EXPECT_THROW(host::ngister(HostProfile{}, "/r", "1", "n"), engine::FormatError);
}
