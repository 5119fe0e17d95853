/*
 * Checks the query that NetUrl builds for a request: the order of its pieces, fallback values,
 * percent-encoding, signature, and behaviour without client info or with a failing host. The
 * fixture sets up the deployment settings, preferences and scripted host answers; client_info then
 * supplies the host's JSON and runs url.Init, after which signing works. Tests that need exact
 * text pass their own time and nonce through SystemTestAccess, while those on GetUrl and
 * GetCommonUrlData let NetUrl choose them. Expected signatures are computed separately here with
 * OpenSSL, so they don't lean on the code under test.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <set>

#include "game/launch/Debug.h"
#include "game/launch/GameDefine.h"
#include "game/net/NetUrl.h"
#include "game/util/GameTools.h"
#include "game/util/TimeUtil.h"
#include "support/ScopedZone.h"
#include "tests/sdk/SdkFixture.h"

using testing_support::SdkTest;

namespace {

// MD5 over the text's bytes, standard Base64, then "/" -> "_" and "=" dropped.
std::string expected_sign(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    unsigned char base64[64];
    // EVP_EncodeBlock returns the length without the closing NUL it also writes. For MD5's 16
    // bytes that is 24 characters plus the NUL, well within the 64-byte buffer.
    int written = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
    std::string out(reinterpret_cast<char*>(base64), static_cast<std::size_t>(written));
    std::string sign;
    for (char c : out) {
        if (c == '=') continue;
        sign += c == '/' ? '_' : c;
    }
    return sign;
}

// The value of `key` in a query (first occurrence).
std::string query_value(const std::string& query, const std::string& key) {
    // The added "&" lets the first key match like the others, and cancels out the "&" in the
    // match, so the position found is that of the key in the unprefixed query. For "a=1&b=2" and
    // key "b" the match is at 4, where query has "b", and the value begins at 4 + 1 + 1 = 6.
    auto at = ("&" + query).find("&" + key + "=");
    if (at == std::string::npos) return "<missing>";
    auto begin = at + key.size() + 1;
    auto end = query.find('&', begin);
    return query.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

using testing_support::ScopedZone;

class NetUrlTest : public SdkTest {
protected:
    // The device id is stored before sdk().Init(), so Init runs with it in place. The space at the
    // front of the salt counts: it is what parts the nonce from the salt in the signed text.
    NetUrlTest() {
        DeploymentSettings settings;
        settings.server_release_url = "http://127.0.0.1:18080";
        settings.request_salt = " qwerty";
        GameDefine::configure(settings);
        GameDefine::resVersion = "1.0.3.7";
        GameDefine::baseVersion = "1.0.3.0";
        GameDefine::clientAppVersion = "1.2.0";
        prefs->set("_deviceId", "dev-1");
        host->results["getNgister"] = std::string("ng+1");
        sdk().Init();
    }
    // The host's answer must be set before url.Init() asks for it. Tests that skip this call work
    // with a builder that has no client info.
    void client_info(const std::string& json) {
        host->results["getClientInfo"] = json;
        url.Init();
    }
    NetUrl url;
};

// The empty device_id shows that the id comes from the SDK's stored one ("dev-1"), and "imei" is a
// key that must not reach the query.
constexpr const char* kFullInfo =
    R"({"version_name":"3.1","channel_name":"oppo","box_pkg_name":"com.box","ii":"ii1","idfa":"ida",)"
    R"("oaid":"oa1","mac_addr":"m1","wifi_mac_addr":"w1","os_version":"13","phone_model":"PX",)"
    R"("phone_brand":"brand","platform":"android","device_id":"","imei":"not sent"})";

TEST_F(NetUrlTest, QueryHoldsEveryPieceInOrderWithTheSignatureAndTheHostValue) {
    client_info(kFullInfo);
    prefs->set("PlayerInfo.yid", "y-9");
    const std::string nonce = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string sign = expected_sign("/tv3update 3.1 oppo dev-1 1766480185 " + nonce + " qwerty");
    // version_name is sent twice, first from the client info (3.1) and later from GameDefine
    // (1.2.0). The signature uses the first, and query_value also finds that one.
    EXPECT_EQ(SystemTestAccess::Params(url, "/tv3update", 1766480185, nonce),
              "version_name=3.1&channel_name=oppo&box_pkg_name=com.box&ii=ii1&idfa=ida&oaid=oa1&mac_addr=m1"
              "&wifi_mac_addr=w1&os_version=13&phone_model=PX&phone_brand=brand&device_id=dev-1&platform=android"
              "&user_id=&yid=y-9&game_version=1.0.3.7&base_version=1.0.3.0&version_name=1.2.0&nonce_str=" +
                  nonce + "&et=1766480185&sign=" + sign + "&ngister=ng+1");
    auto calls = host->calls_of("getNgister");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args,
              (std::vector<engine::JavaValue>{std::string("/tv3update"), std::string("1766480185"), nonce}));
}

TEST_F(NetUrlTest, EmptyMembersShortenTheQueryButFixedKeysStay) {
    client_info(R"({"channel_name":"web"})");
    host->results["getNgister"] = std::string();
    std::string query = SystemTestAccess::Params(url, "/r", 5, "n");
    // rfind with position 0 tests for a prefix. The absent version name leaves an empty first
    // piece but keeps its separator, hence the leading "&".
    EXPECT_EQ(query.rfind("&channel_name=web&device_id=dev-1&platform=android&user_id=&yid=&game_version=", 0), 0u)
        << query;
    EXPECT_TRUE(query.ends_with("&ngister=")) << query;
    // Absent version name signs as "null"; an absent channel as "web".
    EXPECT_EQ(query_value(query, "sign"), expected_sign("/r null web dev-1 5 n qwerty"));
}

TEST_F(NetUrlTest, EmptyChannelSendsWebButSignsEmpty) {
    client_info(R"({"channel_name":"","version_name":"","platform":""})");
    std::string query = SystemTestAccess::Params(url, "/r", 5, "n");
    EXPECT_EQ(query.rfind("&channel_name=web&", 0), 0u) << query;
    EXPECT_NE(query.find("&platform=android&"), std::string::npos);
    // Empty version and channel still keep their separators, so three spaces stand between "/r"
    // and "dev-1".
    EXPECT_EQ(query_value(query, "sign"), expected_sign("/r   dev-1 5 n qwerty"));
}

TEST_F(NetUrlTest, UnsignedAddressesAndNothingSignedBeforeInit) {
    // Asking for a signed address before Init gives the plain one instead of an error.
    EXPECT_EQ(url.GetUrl("/tv3update", true), "http://127.0.0.1:18080/tv3update");
    EXPECT_EQ(url.GetCommonUrlData("/tv3update"), "");
    client_info(kFullInfo);
    EXPECT_EQ(url.GetUrl("/tv3update", false), "http://127.0.0.1:18080/tv3update");
    EXPECT_TRUE(host->calls_of("getNgister").empty());
    std::string signed_url = url.GetUrl("/tv3update", true);
    EXPECT_EQ(signed_url.rfind("http://127.0.0.1:18080/tv3update?version_name=3.1&", 0), 0u) << signed_url;
}

TEST_F(NetUrlTest, TimeAndNonceAreTheSameInQuerySignatureAndHostCall) {
    client_info(kFullInfo);
    // London in winter: its offset differs from 1970's, so the local epoch's count is an hour
    // short of Unix time. The server reads "et" as an instant: it is true Unix time.
    ScopedZone zone("Europe/London");
    const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 23} + std::chrono::hours{8};
    SystemTestAccess::SetNow(now);
    const std::int64_t et = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 300;
    // Proves that the zone took effect: without this hour's difference, a wrong use of the local
    // count would pass unnoticed.
    ASSERT_EQ(TimeUtil::GetNowTimeSecontFrom1970() + 300, et - 3600);
    std::string first = url.GetCommonUrlData("/tv3update");
    std::string second = url.GetCommonUrlData("/tv3update");

    std::string nonce = query_value(first, "nonce_str");
    EXPECT_EQ(nonce.size(), 36u);
    EXPECT_EQ(query_value(first, "et"), std::to_string(et));
    // Signing again with the time and nonce read from the query shows that both places used the
    // same values.
    EXPECT_EQ(query_value(first, "sign"), SystemTestAccess::Sign(url, "/tv3update", et, nonce));
    auto calls = host->calls_of("getNgister");
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<engine::JavaValue>{std::string("/tv3update"), std::to_string(et), nonce}));

    // The path is the same in both calls, so the fresh nonce alone is enough to change the
    // signature.
    EXPECT_NE(query_value(second, "nonce_str"), nonce);
    EXPECT_NE(query_value(second, "sign"), query_value(first, "sign"));
}

TEST_F(NetUrlTest, SignatureIsTwentyTwoCharactersWithoutSlashOrEquals) {
    client_info(kFullInfo);
    std::set<char> seen;
    // The nonces are fixed, so the outcome is the same on each run. About 4400 characters from a
    // 64-letter alphabet make it practically certain that both "+" and "_" turn up.
    for (int i = 0; i < 200; ++i) {
        std::string sign = SystemTestAccess::Sign(url, "/tv3update", 1766480185, "n" + std::to_string(i));
        ASSERT_EQ(sign.size(), 22u) << sign;
        EXPECT_EQ(sign.find_first_of("/="), std::string::npos) << sign;
        seen.insert(sign.begin(), sign.end());
    }
    EXPECT_TRUE(seen.count('+'));  // "+" stays, and is sent as it is
    EXPECT_TRUE(seen.count('_'));
}

TEST_F(NetUrlTest, QueryIsLoggedOnlyThroughTheSwitchAndNeverCarriesTheSalt) {
    client_info(kFullInfo);
    // Drops what the setup logged, so the next check sees only lines from Params.
    log->clear();
    SystemTestAccess::Params(url, "/tv3update", 1, "n");
    EXPECT_TRUE(log->texts().empty());
    Debug::EnableLog = true;
    std::string query = SystemTestAccess::Params(url, "/tv3update", 1, "n");
    EXPECT_TRUE(log->contains("RequestParameter: " + query));
    for (const auto& line : log->texts()) EXPECT_EQ(line.find("qwerty"), std::string::npos) << line;
}

struct EscapeCase {
    const char* raw;
    const char* sent;
};

TEST(NetUrlEscape, BreakingBytesArePercentEncodedAndEverythingElseStays) {
    // "%" is itself encoded, so a value that already holds "%20" would go out as "%2520": escape
    // once only. Text outside ASCII is encoded byte by byte in UTF-8, giving two escapes for the
    // first letter and three for the second.
    const EscapeCase cases[] = {
        {"plain-Value_1.2~", "plain-Value_1.2~"},
        {"a+b/c=d:e", "a+b/c=d:e"},
        {"[]?@!$'()*,;", "[]?@!$'()*,;"},
        {"a b", "a%20b"},
        {"\"#%&<>", "%22%23%25%26%3C%3E"},
        {"\\^`{|}", "%5C%5E%60%7B%7C%7D"},
        {"\t\n\r\x01\x7f", "%09%0A%0D%01%7F"},
        {"é中", "%C3%A9%E4%B8%AD"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NetUrl::EscapeQueryValue(c.raw), c.sent) << c.raw;
}

TEST_F(NetUrlTest, EncodedValuesAreSentEncodedAndSignedRaw) {
    prefs->set("_deviceId", "_deviceId_2026/12/23 08:46:25");
    // The fixture has already run Init with "dev-1", so the manager is reset and initialised again
    // to pick up the new id.
    SystemTestAccess::Reset<SdkMgr>();
    sdk().Init();
    client_info(R"({"version_name":"3.1 beta","phone_model":"Mi&Co #9","channel_name":"oppo"})");
    prefs->set("PlayerInfo.yid", "y=1&x");
    std::string query = SystemTestAccess::Params(url, "/tv3update", 7, "n");
    EXPECT_EQ(query_value(query, "version_name"), "3.1%20beta");
    // A raw "&" would end the value early and "#" would begin a fragment; the "/" and ":" of the
    // device id below do neither and stay.
    EXPECT_EQ(query_value(query, "phone_model"), "Mi%26Co%20%239");
    EXPECT_EQ(query_value(query, "device_id"), "_deviceId_2026/12/23%2008:46:25");
    EXPECT_EQ(query_value(query, "yid"), "y=1%26x");
    EXPECT_EQ(query_value(query, "sign"),
              expected_sign("/tv3update 3.1 beta oppo _deviceId_2026/12/23 08:46:25 7 n qwerty"));
}

TEST_F(NetUrlTest, HostErrorOfTheSignedValuePropagates) {
    client_info(kFullInfo);
    host->failing["getNgister"] = true;
    // The error reaches the caller, so no address goes out without its host value.
    EXPECT_THROW(url.GetUrl("/tv3update", true), engine::JavaError);
}

TEST_F(NetUrlTest, FailedClientInfoLeavesTheBuilderUnsigned) {
    host->results["getClientInfo"] = std::string();
    // After a failed Init the builder acts as it did before Init: a signed request yields the bare
    // address.
    EXPECT_ANY_THROW(url.Init());
    EXPECT_EQ(url.GetUrl("/a", true), "http://127.0.0.1:18080/a");
}

}  // namespace
