/*
 * Pins down how deployment settings go from JSON text to checked values. parse() maps text onto
 * the defaults and refuses unknown keys and wrong types, validate() judges the form of the values,
 * and load() reads a file, resolves relative folders and runs both steps. Each takes or knows the
 * name of its source, so that an error message can name the file as well as the key. Most tests
 * are tables of bad values paired with pieces of the message they must produce, and one test makes
 * sure that no message repeats a secret.
 */
#include <gtest/gtest.h>

#include "game/launch/DeploymentSettings.h"
#include "support/TestPaths.h"

namespace {

using Settings = DeploymentSettings;
using SettingsError = DeploymentSettingsError;
using testing_support::TempDir;

// Only a label for messages: parse() gets its text directly, so no file has to exist under this
// name.
const std::string kOrigin = "/etc/torva/deploy.json";

// Runs the call, expects a SettingsError and returns its message.
template <class Call>
std::string error_of(Call call) {
    // Only a SettingsError is caught; another exception leaves the helper and fails the test by
    // itself. When nothing is thrown the failure is recorded without stopping, and the empty
    // result lets a table go on to its next row.
    try {
        call();
    } catch (const SettingsError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no SettingsError";
    return {};
}

// The same, or nothing when the call succeeds.
template <class Call>
std::string error_of_any(Call call) {
    // An empty result stands for success here, so a table can hold accepted and refused rows side
    // by side.
    try {
        call();
    } catch (const SettingsError& e) {
        return e.what();
    }
    return {};
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(Settings, MissingKeysKeepTheDefaults) {
    Settings parsed = Settings::parse("{}", kOrigin);
    Settings defaults;
    EXPECT_EQ(parsed.server_release_url, defaults.server_release_url);
    EXPECT_EQ(parsed.bundle_key, "kqtrBx47Hm803pe9");
    EXPECT_EQ(parsed.request_salt, defaults.request_salt);
    EXPECT_EQ(parsed.packaged_dir, "packaged");
    EXPECT_TRUE(parsed.is_online);
    // The built-in values must pass their own checks, or a file that leaves keys out could never
    // be loaded.
    EXPECT_NO_THROW(defaults.validate(kOrigin));

    // Keys that are present replace their own defaults only; is_version and the test address show
    // that the neighbours are untouched.
    parsed = Settings::parse(R"({"version_name": "2.1.0", "is_online": false})", kOrigin);
    EXPECT_EQ(parsed.version_name, "2.1.0");
    EXPECT_FALSE(parsed.is_online);
    EXPECT_TRUE(parsed.is_version);
    EXPECT_EQ(parsed.server_test_url, defaults.server_test_url);
}

TEST(Settings, LoadReadsEveryKeyAndResolvesRelativeFolders) {
    TempDir dir;
    // The file sits one folder below the temporary root so that resolving against the file's
    // folder gives a different result from resolving against the root.
    const std::string path = dir.write("deploy/settings.json", R"({
        "server_release_url": "http://game.example.org",
        "server_test_url": "http://10.0.0.5:8080/qvx",
        "agreement_base_url": "https://pages.example.org:8443",
        "bundle_key": "A1b2C3d4E5f6G7h8",
        "request_salt": " abcdef",
        "code_signing_public_key": "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF",
        "list_signing_public_keys": ["1111111111111111111111111111111111111111111111111111111111111111",
                                     "22222222222222222222222222222222222222222222222222222222222222aa"],
        "version_name": "1.2.3.4",
        "packaged_dir": "../packaged/./Android",
        "data_dir": "data",
        "is_online": false,
        "is_version": false
    })");
    Settings s = Settings::load(path);
    EXPECT_EQ(s.server_release_url, "http://game.example.org");
    EXPECT_EQ(s.server_test_url, "http://10.0.0.5:8080/qvx");
    EXPECT_EQ(s.agreement_base_url, "https://pages.example.org:8443");
    EXPECT_EQ(s.bundle_key, "A1b2C3d4E5f6G7h8");
    // The leading space belongs to the salt, so parsing must not trim it.
    EXPECT_EQ(s.request_salt, " abcdef");
    EXPECT_EQ(s.code_signing_public_key.size(), 64u);
    ASSERT_EQ(s.list_signing_public_keys.size(), 2u);
    // The last two of the 64 digits tell the second key from the first, which shows that the list
    // keeps its order.
    EXPECT_EQ(s.list_signing_public_keys[1].substr(62), "aa");
    EXPECT_EQ(s.version_name, "1.2.3.4");
    // The base is the "deploy" folder of the file: "../" takes that folder away again and "./"
    // vanishes, leaving "packaged/Android" under the root. The data folder has no "../" and stays
    // inside "deploy".
    EXPECT_EQ(s.packaged_dir, dir.str() + "/packaged/Android");
    EXPECT_EQ(s.data_dir, dir.str() + "/deploy/data");
    EXPECT_FALSE(s.is_online);
    EXPECT_FALSE(s.is_version);

    // Absolute folders and addresses stay as written; parse() alone resolves nothing.
    const std::string other = dir.write("other.json", R"({"packaged_dir": "file:///opt/game/packaged",
                                                          "data_dir": "/var/lib/game"})");
    s = Settings::load(other);
    EXPECT_EQ(s.packaged_dir, "file:///opt/game/packaged");
    EXPECT_EQ(s.data_dir, "/var/lib/game");
    EXPECT_EQ(Settings::parse(R"({"data_dir": "data"})", kOrigin).data_dir, "data");
}

TEST(Settings, ParseErrorsNameTheFileAndTheKey) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    // In the nesting row the text before the first '[' is 17 characters long, so that bracket is
    // at column 18. The object itself is level 1, which makes the 64th bracket level 65, the first
    // one too deep, at column 18 + 63 = 81. The row after it carries 2 << 20 = 2097152 characters
    // in one value, twice the size limit.
    const Case cases[] = {
        {R"({"server_url": "http://a"})", {"unknown key", "server_url"}},
        {R"({"version_name": 3})", {"version_name", "text"}},
        {R"({"is_online": "yes"})", {"is_online", "true or false"}},
        {R"({"data_dir": null})", {"data_dir"}},
        {R"({"packaged_dir": ["a"]})", {"packaged_dir"}},
        {"{\n  \"version_name\": \"1.0\",\n  \"is_online\": tru\n}", {"malformed JSON", "line 3", "column"}},
        {"", {"malformed JSON", "line 1"}},
        {R"(["not", "an", "object"])", {"JSON object"}},
        {R"({"version_name": )" + std::string(40000, '[') + std::string(40000, ']') + "}",
         {"nested deeper than 64 levels", "line 1, column 81"}},
        {R"({"version_name": ")" + std::string(2 << 20, 'v') + "\"}", {"bytes is over the limit of 1048576 bytes"}},
    };
    for (const Case& c : cases) {
        std::string message = error_of([&] { Settings::parse(c.text, kOrigin); });
        EXPECT_TRUE(contains(message, kOrigin)) << message;
        // The pieces are looked for one by one, so the wording between them may change without
        // breaking the test.
        for (const auto& piece : c.pieces) EXPECT_TRUE(contains(message, piece)) << c.text << " -> " << message;
    }
}

TEST(Settings, LoadErrorsNameTheFile) {
    TempDir dir;
    // Never written, so that opening it fails and the system's own reason has to reach the
    // message.
    const std::string missing = dir.str() + "/missing.json";
    std::string message = error_of([&] { Settings::load(missing); });
    EXPECT_TRUE(contains(message, missing)) << message;
    EXPECT_TRUE(contains(message, "No such file")) << message;

    // load() also checks the forms.
    const std::string bad = dir.write("bad.json", R"({"server_release_url": "ftp://secure.example.org"})");
    // parse() alone accepts this address, since it is valid text under a known key; the refusal
    // shows that load() goes on to validate().
    message = error_of([&] { Settings::load(bad); });
    EXPECT_TRUE(contains(message, bad) && contains(message, "server_release_url")) << message;
}

TEST(Settings, ValidateNamesTheKeyOfEachBadValue) {
    struct Case {
        const char* key;
        std::string value;
    };
    // Several rows miss by a single property. A bundle key of 16 characters is accepted, and the
    // rows have 9, 17, 16 with a '-', and 16 bytes of which two form one accented letter, so
    // counting bytes is not enough. The salts lack the leading space, contain a capital, or are
    // one character short. The signing keys are one digit short, or of the right length with a 'g'
    // that is no hexadecimal digit.
    const Case cases[] = {
        {"bundle_key", "short1234"},
        {"bundle_key", "kqtrBx47Hm803pe9X"},
        {"bundle_key", "kqtrBx47Hm803p-9"},
        {"bundle_key", "kqtrBx47Hm803pé"},
        {"request_salt", "tvsalts"},
        {"request_salt", " tvSalt"},
        {"request_salt", " tvsal"},
        {"server_release_url", "http://game.example.org/"},
        {"server_release_url", "http://game.example.org/api"},
        {"server_release_url", "ftp://game.example.org"},
        {"server_release_url", "https://game.example.org/"},
        {"server_release_url", "https:/game.example.org"},
        {"server_release_url", "http://"},
        {"server_release_url", "http://host:0"},
        {"server_release_url", "http://host:99999"},
        {"server_release_url", "http://user@host"},
        {"server_release_url", "http://host?x=1"},
        {"server_test_url", "http://host"},
        {"server_test_url", "http://host/qvx/"},
        {"server_test_url", "http://host/other"},
        {"server_test_url", "https://host"},
        {"agreement_base_url", "http://pages.example.org"},
        {"agreement_base_url", "https://pages.example.org/private"},
        {"code_signing_public_key", std::string(63, 'a')},
        {"code_signing_public_key", std::string(63, 'a') + "g"},
        {"version_name", ""},
        {"data_dir", ""},
    };
    for (const Case& c : cases) {
        // The value goes into the JSON without escaping, so a new row must not contain a quote, a
        // backslash or a control character.
        auto text = std::string("{\"") + c.key + "\": \"" + c.value + "\"}";
        // Parsing stays outside error_of: if it threw, the test would fail, so the message below
        // can only come from validate().
        Settings s = Settings::parse(text, kOrigin);
        std::string message = error_of([&] { s.validate(kOrigin); });
        EXPECT_TRUE(contains(message, kOrigin) && contains(message, c.key)) << c.value << " -> " << message;
    }

    const std::string good_urls[] = {"http://127.0.0.1:18080", "http://game-1.example.org", "http://[::1]:8080",
                                     "http://localhost",       "https://game.example.org",  "https://127.0.0.1:8443"};
    for (const auto& url : good_urls) {
        Settings s;
        s.server_release_url = url;
        // The test address needs the "/qvx" path that the release address must not have, so both
        // are built from the same base and checked together.
        s.server_test_url = url + "/qvx";
        EXPECT_NO_THROW(s.validate(kOrigin)) << url;
    }
}

TEST(Settings, HttpLimitsAreNumbersThatCannotTurnALimitOff) {
    Settings s = Settings::parse(
        R"({"http_connect_timeout_seconds": 2.5, "http_stall_bytes": 4096, "http_stall_seconds": 12})", kOrigin);
    EXPECT_EQ(s.http_connect_timeout_seconds, 2.5);
    EXPECT_EQ(s.http_stall_bytes, 4096);
    EXPECT_EQ(s.http_stall_seconds, 12);
    EXPECT_NO_THROW(s.validate(kOrigin));
    // A quoted number is not converted; parse() already refuses it.
    EXPECT_TRUE(contains(error_of([] { Settings::parse(R"({"http_stall_seconds": "30"})", kOrigin); }), "number"));
    // These are all proper numbers, so parse() takes them and validate() has to refuse them. Zero
    // and negative values could disable a limit, and so could one as huge as 1e9 seconds; half a
    // byte is below the smallest useful count.
    const std::pair<const char*, const char*> bad[] = {
        {"http_connect_timeout_seconds", "0"}, {"http_stall_seconds", "-1"},
        {"http_stall_seconds", "1e9"},         {"http_stall_bytes", "0"},
        {"http_stall_bytes", "0.5"},
    };
    for (const auto& [key, value] : bad) {
        Settings parsed = Settings::parse(std::string("{\"") + key + "\": " + value + "}", kOrigin);
        std::string message = error_of([&] { parsed.validate(kOrigin); });
        EXPECT_TRUE(contains(message, key)) << key << " " << value << " -> " << message;
    }
}

TEST(Settings, ListSigningKeysAreSeveralKeysOfTheirOwn) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    EXPECT_TRUE(Settings::parse("{}", kOrigin).list_signing_public_keys.empty());
    // An explicit empty list is accepted and means the same as a missing key.
    EXPECT_EQ(Settings::parse(R"({"list_signing_public_keys": []})", kOrigin).list_signing_public_keys.size(), 0u);

    struct Case {
        std::string keys;  // the JSON value
        std::string code_signing_key;
        const char* piece;  // of the message; nothing: accepted
    };
    // Nine different keys of 64 equal digits each, '1' to '9'. Length, digits and uniqueness are
    // all in order, so the count is the only thing left to refuse.
    std::string nine = "[";
    for (char c = '1'; c <= '9'; ++c) nine += std::string(c == '1' ? "" : ",") + "\"" + std::string(64, c) + "\"";
    nine += "]";
    // Keys are compared by value and not by spelling: 64 times 'B' collides with the lower-case
    // code-signing key, and 'A' with 'a' counts as a repeat. The accepted row uses a code-signing
    // key that differs from the second list key in its last digit only, so a near match must not
    // be refused.
    const Case cases[] = {
        {"[\"" + a + "\", \"" + b + "\"]", b.substr(0, 63) + "c", nullptr},
        {"\"" + a + "\"", "", "list of texts"},
        {"[\"" + a + "\", 7]", "", "texts"},
        {"[\"" + a.substr(1) + "\"]", "", "64 hexadecimal digits"},
        {"[\"" + a.substr(1) + "g\"]", "", "64 hexadecimal digits"},
        {"[\"" + b + "\"]", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "code-signing key"},
        {"[\"" + a + "\", \"" + std::string(64, 'A') + "\"]", "", "twice"},
        {nine, "", "more than 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // Parsing and validation share one call because the rows fail at different stages, some by
        // type and others by form. The code-signing key is set between the two, directly on the
        // parsed settings.
        std::string message = error_of_any([&] {
            Settings s = Settings::parse(R"({"list_signing_public_keys": )" + c.keys + "}", kOrigin);
            s.code_signing_public_key = c.code_signing_key;
            s.validate(kOrigin);
        });
        // A row without a piece must pass, and an empty message is how error_of_any reports that.
        if (!c.piece) {
            EXPECT_EQ(message, "");
            continue;
        }
        EXPECT_TRUE(contains(message, "list_signing_public_keys") && contains(message, c.piece)) << message;
    }
}

TEST(Settings, NoMessageShowsASecret) {
    // Both values have the accepted length, 16 and 7, and break a rule only through one character,
    // the '!' and the capital 'E'. The messages therefore describe a value that is almost right,
    // where quoting it would be tempting.
    const std::string key = "Zq9Xw8Vu7Ts6Rp5!";
    const std::string salt = " secrEt";
    std::vector<std::string> messages;
    Settings s;
    s.bundle_key = key;
    messages.push_back(error_of([&] { s.validate(kOrigin); }));
    // Back to the defaults first, otherwise the bad bundle key would still be there and could be
    // reported in place of the salt.
    s = Settings();
    s.request_salt = salt;
    messages.push_back(error_of([&] { s.validate(kOrigin); }));
    // A malformed file whose fault lies inside the secret itself.
    messages.push_back(error_of([&] { Settings::parse("{\"bundle_key\": \"" + key + "\n\"}", kOrigin); }));
    messages.push_back(error_of([&] { Settings::parse("{\"request_salt\": \"" + salt + "\\q\"}", kOrigin); }));
    messages.push_back(error_of([&] { Settings::parse("{\"bundle_key\": \"" + key, kOrigin); }));
    messages.push_back(error_of([&] { Settings::parse("{\"bundle_key\": 4711081523}", kOrigin); }));
    for (const auto& message : messages) {
        EXPECT_FALSE(message.empty());
        // Only fragments are searched for, so a message that quotes part of a secret fails as well
        // as one that quotes all of it.
        EXPECT_FALSE(contains(message, "Zq9Xw8") || contains(message, "secrEt") || contains(message, "4711081523"))
            << message;
    }
}

TEST(Settings, UpdateTimeOutsAndBackOffCapAreSecondsWithinAnHour) {
    Settings defaults;
    EXPECT_EQ(defaults.version_check_timeout_seconds, 30);
    EXPECT_EQ(defaults.list_timeout_seconds, 120);
    EXPECT_EQ(defaults.retry_backoff_cap_seconds, 30);
    Settings s = Settings::parse(
        R"({"version_check_timeout_seconds": 5, "list_timeout_seconds": 7.5, "retry_backoff_cap_seconds": 60})",
        kOrigin);
    EXPECT_EQ(s.version_check_timeout_seconds, 5);
    EXPECT_EQ(s.list_timeout_seconds, 7.5);
    EXPECT_EQ(s.retry_backoff_cap_seconds, 60);
    EXPECT_NO_THROW(s.validate(kOrigin));
    EXPECT_TRUE(contains(error_of([] { Settings::parse(R"({"list_timeout_seconds": "7"})", kOrigin); }), "number"));
    // 3601 is one second over the hour that bounds these values. The three key names all end in
    // "seconds", which is why one piece serves every row.
    for (const char* text : {R"({"list_timeout_seconds": 0})", R"({"retry_backoff_cap_seconds": -1})",
                             R"({"version_check_timeout_seconds": 3601})"}) {
        std::string message = error_of([&] { Settings::parse(text, kOrigin).validate(kOrigin); });
        EXPECT_TRUE(contains(message, "seconds")) << text << " -> " << message;
    }
}

}  // namespace

// Stands after the unnamed namespace has closed; the alias and the helpers remain visible in the
// rest of the file.
TEST(Settings, DownloadKeysAreWholeNumbersWithinTheirRangesAndSwitches) {
    Settings defaults;
    EXPECT_EQ(defaults.resume_min_bytes, 1048576);
    EXPECT_EQ(defaults.parallel_downloads, 1);
    EXPECT_FALSE(defaults.http2_prior_knowledge);
    EXPECT_FALSE(defaults.cache_safe_addresses);
    Settings s = Settings::parse(R"({"resume_min_bytes": 4096, "parallel_downloads": 16,
        "http2_prior_knowledge": true, "cache_safe_addresses": true})",
                                 kOrigin);
    EXPECT_NO_THROW(s.validate(kOrigin));
    EXPECT_EQ(s.resume_min_bytes, 4096);
    EXPECT_EQ(s.parallel_downloads, 16);
    EXPECT_TRUE(s.http2_prior_knowledge);
    EXPECT_TRUE(s.cache_safe_addresses);
    struct Bad {
        const char* text;
        const char* key;
    };
    // The rows with 0 and 65 lie outside the range for parallel downloads, and fractions are
    // refused where a whole number is needed. A switch takes true or false only, so the number 1
    // does not count as true.
    for (const Bad& bad : {Bad{R"({"parallel_downloads": 0})", "parallel_downloads"},
                           Bad{R"({"parallel_downloads": 65})", "parallel_downloads"},
                           Bad{R"({"parallel_downloads": 2.5})", "parallel_downloads"},
                           Bad{R"({"resume_min_bytes": 0})", "resume_min_bytes"},
                           Bad{R"({"resume_min_bytes": 1.5})", "resume_min_bytes"},
                           Bad{R"({"cache_safe_addresses": 1})", "cache_safe_addresses"}}) {
        // Whether parse() or validate() objects is left open; the message has to name the key
        // either way.
        std::string message = error_of([&] { Settings::parse(bad.text, kOrigin).validate(kOrigin); });
        EXPECT_TRUE(contains(message, bad.key)) << bad.text << " -> " << message;
    }
}
