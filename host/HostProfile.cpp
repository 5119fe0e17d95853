/*
 * Turns a JSON profile into a checked HostProfile and can write the outcome back out as JSON.
 * Loading reads the file and hands its text to parse, which walks the members one group at a time
 * and lets Reader check each type. Members that are absent keep the defaults of HostProfile, and
 * the first error throws, so a caller never receives a half-filled profile. Two steps depend on
 * order: get_config is read before the callback that borrows its text, and device_id is merged
 * into client_info before that is turned into text.
 */
#include "host/HostProfile.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/json/Json.h"

namespace host {

namespace {

using Json = nlohmann::ordered_json;

// Reads one profile file and names the file and the member in every error.
class Reader {
public:
    explicit Reader(std::string source) : m_source(std::move(source)) {}

    // The message holds the member's dotted path and the rule it broke, not the value found, so a
    // mistyped secret stays out of it. Being noreturn, it can end a value-returning method such as
    // json_text without a return after it.
    [[noreturn]] void fail(const std::string& key, const std::string& what) const {
        throw engine::FormatError("host profile " + m_source + ": \"" + key + "\" " + what);
    }

    // Makes a misspelt member an error instead of a silently ignored setting: with the prefix
    // "screen.", an unknown "widht" is reported as "screen.widht".
    void only_keys(const Json& object, const std::string& prefix, std::initializer_list<const char*> keys) const {
        for (const auto& item : object.items()) {
            const std::string& name = item.key();  // a named reference: lambdas may capture it
            // Names with a leading underscore pass, so "_note" can carry a remark in an object
            // checked here.
            if (!name.empty() && name[0] == '_') continue;
            bool known = std::any_of(keys.begin(), keys.end(), [&](const char* k) { return name == k; });
            if (!known) fail(prefix + name, "is not a member of the host profile");
        }
    }

    // Hands back the same reference, so a caller can check and bind in one expression; it stays
    // valid only as long as the JSON it came from.
    const Json& object(const Json& value, const std::string& key) const {
        if (!value.is_object()) fail(key, "must be an object");
        return value;
    }

    std::string text(const Json& value, const std::string& key) const {
        if (!value.is_string()) fail(key, "must be a text");
        return value.get<std::string>();
    }

    // An explicit null clears the field, while an absent member never gets here and leaves the
    // default in place.
    std::optional<std::string> text_or_null(const Json& value, const std::string& key) const {
        if (value.is_null()) return std::nullopt;
        return text(value, key);
    }

    // A text, or a JSON object written as its compact text.
    std::string json_text(const Json& value, const std::string& key) const {
        if (value.is_string()) return value.get<std::string>();
        // The ordered JSON type keeps the members in the file's order, so the text follows the
        // profile as written.
        if (value.is_object()) return value.dump();
        fail(key, "must be a text or an object");
    }

    int integer(const Json& value, const std::string& key) const {
        // A number written with a fraction, even 5.0, is a floating-point value to the library and
        // is refused.
        if (!value.is_number_integer()) fail(key, "must be an integer");
        auto number = value.get<std::int64_t>();
        // The test runs on the 64-bit value, before narrowing: 3000000000 is refused here rather
        // than wrapping to a negative int.
        if (number < INT32_MIN || number > INT32_MAX) fail(key, "does not fit a 32-bit integer");
        return static_cast<int>(number);
    }

    bool boolean(const Json& value, const std::string& key) const {
        if (!value.is_boolean()) fail(key, "must be true or false");
        return value.get<bool>();
    }

    // Accepts a short and a long form: "create" means the same as {"after": "create"}. Whatever
    // the profile leaves out keeps the defaults of When.
    When when(const Json& value, const std::string& key) const {
        When result;
        if (value.is_string()) return when_after(result, value.get<std::string>(), key);
        object(value, key);
        only_keys(value, key + ".", {"after", "frames", "seconds"});
        if (value.contains("after")) when_after(result, text(value["after"], key + ".after"), key + ".after");
        // Presence counts, not the value: giving both is refused even if one of them is 0.
        if (value.contains("frames") && value.contains("seconds")) fail(key, "takes frames or seconds, not both");
        if (value.contains("frames")) {
            result.frames = integer(value["frames"], key + ".frames");
            if (result.frames < 0) fail(key + ".frames", "must not be negative");
        }
        if (value.contains("seconds")) {
            if (!value["seconds"].is_number()) fail(key + ".seconds", "must be a number");
            result.seconds = value["seconds"].get<double>();
            // Written as a negated >= so that a NaN would fail too. The upper limit of 1e6 seconds
            // is about 11.6 days.
            if (!(result.seconds >= 0.0) || result.seconds > 1e6) fail(key + ".seconds", "must be 0 or more seconds");
        }
        return result;
    }

    When& when_after(When& result, const std::string& after, const std::string& key) const {
        if (after == "splash") result.after = When::After::Splash;
        else if (after == "create") result.after = When::After::Create;
        else fail(key, "must be \"splash\" or \"create\"");
        return result;
    }

private:
    std::string m_source;
};

// The lambda takes unsigned char because isxdigit is undefined for negative char values.
// HostCipher::from_hex_key accepts the same form, so a key that passes here is one it can use.
bool is_hex_key(const std::string& key) {
    return key.size() == 64 && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The names a reward_video entry may carry. The error text in parse lists them again, so a new
// name has to go into both.
const std::set<std::string>& ad_messages() {
    static const std::set<std::string> names{"onVideoOpensuccess", "onVideoFinish", "onVideoClose", "onVideoError",
                                             "onGetAdInfo"};
    return names;
}

// A braced list of pairs that each start with a string becomes a JSON object. Both frames and
// seconds are written, though the reader takes only one of them.
Json when_json(const When& when) {
    return Json{{"after", when.after == When::After::Splash ? "splash" : "create"},
                {"frames", when.frames},
                {"seconds", when.seconds}};
}

// Null keeps a missing value apart from an empty text in the output.
Json text_or_null_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// The path doubles as the source name in later messages. Only the reading is inside the try: any
// failure there becomes an IoError, while errors in the content leave parse as FormatError.
HostProfile HostProfile::load(const std::string& path) {
    std::string text;
    try {
        text = engine::files::read_text(path);
    } catch (const std::exception& error) {
        throw engine::IoError("host profile " + path + ": cannot be read (" + error.what() + ")");
    }
    return parse(text, path);
}

HostProfile HostProfile::parse(const std::string& text, const std::string& source) {
    Reader in(source);
    Json root;
    try {
        // The profile holds secrets: the error gives the position and the reason, never the text.
        root = engine::json::parse(text);
    } catch (const engine::json::JsonParseError& error) {
        throw engine::FormatError("host profile " + source + ": not valid JSON (" + error.what() + ")");
    }
    if (!root.is_object()) throw engine::FormatError("host profile " + source + ": must be a JSON object");
    // Names are checked before any value is read, so an unknown top-level member is reported ahead
    // of a wrong value elsewhere.
    in.only_keys(root, "",
                 {"privacy", "config", "client_info", "device_id", "cipher_key", "ngister_secret", "reward_video",
                  "wechat_code", "ysdk_login", "sm_id", "td_id", "hs_token", "screen", "network", "country", "version",
                  "channel_name", "activity_numbers", "failures"});

    HostProfile profile;
    profile.source = source;

    // Three outcomes: without the member the default stays, the answer "none" removes the message,
    // and any other accepted answer replaces it. An empty object counts as "onAgreeAndEnter" with
    // default timing.
    if (root.contains("privacy")) {
        const auto& privacy = in.object(root["privacy"], "privacy");
        in.only_keys(privacy, "privacy.", {"answer", "when"});
        std::string answer =
            privacy.contains("answer") ? in.text(privacy["answer"], "privacy.answer") : "onAgreeAndEnter";
        if (answer == "none") {
            // A "when" beside "none" is allowed but its value is not looked at.
            profile.privacy.reset();
        } else {
            if (answer != "onAgreeAlready" && answer != "onAgreeAndEnter" && answer != "onRefuseAndExist")
                in.fail("privacy.answer", "must be onAgreeAlready, onAgreeAndEnter, onRefuseAndExist or none");
            When when = privacy.contains("when") ? in.when(privacy["when"], "privacy.when") : When{};
            profile.privacy = TimedMessage{{answer, ""}, when};
        }
    }

    if (root.contains("config")) {
        const auto& config = in.object(root["config"], "config");
        in.only_keys(config, "config.", {"get_config", "on_get_config"});
        if (config.contains("get_config")) profile.get_config = in.json_text(config["get_config"], "config.get_config");
        // Null is treated like an absent member, whereas an empty object does set up a callback,
        // with the default text and timing.
        if (config.contains("on_get_config") && !config["on_get_config"].is_null()) {
            const auto& callback = in.object(config["on_get_config"], "config.on_get_config");
            in.only_keys(callback, "config.on_get_config.", {"text", "when"});
            // The callback repeats what get_config returns unless it has a text of its own, so
            // get_config must already be in the profile at this point.
            TimedMessage message{{"onGetConfig", profile.get_config}, {}};
            if (callback.contains("text"))
                message.message.text = in.json_text(callback["text"], "config.on_get_config.text");
            if (callback.contains("when")) message.when = in.when(callback["when"], "config.on_get_config.when");
            profile.on_get_config = message;
        }
    }

    // The members of client_info are free and pass through unchecked. A top-level device_id wins
    // over one inside: {"device_id": "a"} with device_id "b" ends as {"device_id":"b"}. With
    // neither member given, the text is "{}".
    Json client_info = Json::object();
    if (root.contains("client_info")) client_info = in.object(root["client_info"], "client_info");
    if (root.contains("device_id")) {
        profile.device_id = in.text(root["device_id"], "device_id");
        client_info["device_id"] = *profile.device_id;
    }
    profile.client_info = client_info.dump();

    // Leaving the key out is no error here; the HostCipher constructor refuses an empty one when a
    // cipher is made. A malformed key fails now, with the file named, instead of at that later
    // point.
    if (root.contains("cipher_key")) {
        profile.cipher_key = in.text(root["cipher_key"], "cipher_key");
        if (!is_hex_key(profile.cipher_key)) in.fail("cipher_key", "must be 64 hexadecimal digits (a 256-bit key)");
    }
    if (root.contains("ngister_secret")) {
        profile.ngister_secret = in.text(root["ngister_secret"], "ngister_secret");
        // ngister takes an empty secret to mean none was given, so an empty text in the profile is
        // refused early.
        if (profile.ngister_secret.empty()) in.fail("ngister_secret", "must not be empty");
    }

    // Entries keep their order in the file and a name may occur more than once. Errors carry the
    // index from 0, so a bad second entry is reported as "reward_video[1].name".
    if (root.contains("reward_video")) {
        const auto& list = root["reward_video"];
        if (!list.is_array()) in.fail("reward_video", "must be a list");
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::string key = "reward_video[" + std::to_string(i) + "]";
            const auto& item = in.object(list[i], key);
            in.only_keys(item, key + ".", {"name", "text"});
            if (!item.contains("name")) in.fail(key + ".name", "is missing");
            ScriptedMessage message{in.text(item["name"], key + ".name"), ""};
            if (!ad_messages().count(message.name))
                in.fail(key + ".name",
                        "must be onVideoOpensuccess, onVideoFinish, onVideoClose, onVideoError or onGetAdInfo");
            if (item.contains("text")) message.text = in.json_text(item["text"], key + ".text");
            profile.reward_video.push_back(std::move(message));
        }
    }

    if (root.contains("wechat_code")) profile.wechat_code = in.text_or_null(root["wechat_code"], "wechat_code");
    if (root.contains("ysdk_login")) profile.ysdk_login = in.text_or_null(root["ysdk_login"], "ysdk_login");
    if (root.contains("sm_id")) profile.sm_id = in.text_or_null(root["sm_id"], "sm_id");
    if (root.contains("td_id")) profile.td_id = in.text_or_null(root["td_id"], "td_id");
    if (root.contains("hs_token")) profile.hs_token = in.text_or_null(root["hs_token"], "hs_token");

    // Each member is optional by itself: a profile that gives only the width keeps the default
    // height.
    if (root.contains("screen")) {
        const auto& screen = in.object(root["screen"], "screen");
        in.only_keys(screen, "screen.", {"width", "height", "safe_area"});
        if (screen.contains("width")) profile.screen_width = in.integer(screen["width"], "screen.width");
        if (screen.contains("height")) profile.screen_height = in.integer(screen["height"], "screen.height");
        if (screen.contains("safe_area")) profile.safe_area = in.boolean(screen["safe_area"], "screen.safe_area");
    }
    if (root.contains("network")) profile.network = in.integer(root["network"], "network");
    if (root.contains("country")) {
        const auto& country = in.object(root["country"], "country");
        in.only_keys(country, "country.", {"current", "real"});
        if (country.contains("current")) profile.current_country = in.text(country["current"], "country.current");
        if (country.contains("real")) profile.real_country = in.text(country["real"], "country.real");
    }
    if (root.contains("version")) {
        const auto& version = in.object(root["version"], "version");
        in.only_keys(version, "version.", {"name", "code"});
        if (version.contains("name")) profile.version_name = in.text(version["name"], "version.name");
        if (version.contains("code")) profile.version_code = in.integer(version["code"], "version.code");
    }
    if (root.contains("channel_name")) profile.channel_name = in.text(root["channel_name"], "channel_name");
    // The names here are data, not settings, so only_keys is not applied: any name is stored as a
    // date unchecked, even one with a leading underscore.
    if (root.contains("activity_numbers")) {
        const auto& numbers = in.object(root["activity_numbers"], "activity_numbers");
        for (const auto& [date, value] : numbers.items())
            profile.activity_numbers[date] = in.integer(value, "activity_numbers." + date);
    }
    // Maps a method name to a message text. The names are not compared with any list, so a
    // misspelt method loads without an error.
    if (root.contains("failures")) {
        const auto& failures = in.object(root["failures"], "failures");
        for (const auto& [method, value] : failures.items())
            profile.failures[method] = in.text(value, "failures." + method);
    }
    return profile;
}

// Shows the values in force after defaults and merging. The result is not a profile that parse
// would accept: names such as "screen_width" are flattened. It includes cipher_key and
// ngister_secret in full, so handle it with the same care as the profile itself.
nlohmann::ordered_json HostProfile::resolved() const {
    auto timed = [](const std::optional<TimedMessage>& message) {
        if (!message) return Json(nullptr);
        return Json{
            {"name", message->message.name}, {"text", message->message.text}, {"when", when_json(message->when)}};
    };
    // Starting from an explicit array or object makes empty collections appear as [] and {}; a
    // default-made Json would appear as null.
    Json reward = Json::array();
    for (const auto& message : reward_video) reward.push_back(Json{{"name", message.name}, {"text", message.text}});
    Json numbers = Json::object();
    for (const auto& [date, number] : activity_numbers) numbers[date] = number;
    Json failing = Json::object();
    for (const auto& [method, message] : failures) failing[method] = message;
    // get_config and client_info are already texts, so JSON inside them appears as a quoted
    // string, not as nested members.
    return Json{{"privacy", timed(privacy)},
                {"get_config", get_config},
                {"on_get_config", timed(on_get_config)},
                {"client_info", client_info},
                {"cipher_key", cipher_key},
                {"ngister_secret", ngister_secret},
                {"reward_video", reward},
                {"wechat_code", text_or_null_json(wechat_code)},
                {"ysdk_login", text_or_null_json(ysdk_login)},
                {"sm_id", text_or_null_json(sm_id)},
                {"td_id", text_or_null_json(td_id)},
                {"hs_token", text_or_null_json(hs_token)},
                {"screen_width", screen_width},
                {"screen_height", screen_height},
                {"safe_area", safe_area},
                {"network", network},
                {"current_country", current_country},
                {"real_country", real_country},
                {"version_name", version_name},
                {"version_code", version_code},
                {"channel_name", channel_name},
                {"activity_numbers", numbers},
                {"failures", failing}};
}

}  // namespace host
