/*
 * Turns a JSON settings file into a DeploymentSettings and refuses one that breaks the rules. The
 * table kKeys ties each key name to the member it sets, and parse walks the file's keys through
 * it, starting from the defaults. load reads the file, calls parse, makes the two folders relative
 * to the file's own folder and then calls validate. parse checks only key names, value types and
 * list length; forms and ranges are left to validate, so whoever calls parse directly must call
 * validate too. Failures to read, parse or check come out as DeploymentSettingsError.
 */
#include "game/launch/DeploymentSettings.h"

#include <cmath>
#include <filesystem>
#include <string_view>

#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/http/HttpAddress.h"
#include "engine/json/Json.h"

namespace {

// One row sets exactly one of the four member pointers, and parse picks the expected JSON type by
// which one is not null. The flag is the untested last case there, so a row with no pointer set
// would be used as a null flag. A new setting needs a row, or its key is refused as unknown.
struct Key {
    const char* name;
    std::string DeploymentSettings::*text = nullptr;
    bool DeploymentSettings::*flag = nullptr;
    std::vector<std::string> DeploymentSettings::*texts = nullptr;
    double DeploymentSettings::*number = nullptr;
};

// Every key of the file, named as the members they set.
const Key kKeys[] = {
    {"server_release_url", &DeploymentSettings::server_release_url},
    {"server_test_url", &DeploymentSettings::server_test_url},
    {"agreement_base_url", &DeploymentSettings::agreement_base_url},
    {"bundle_key", &DeploymentSettings::bundle_key},
    {"request_salt", &DeploymentSettings::request_salt},
    {"code_signing_public_key", &DeploymentSettings::code_signing_public_key},
    {"list_signing_public_keys", nullptr, nullptr, &DeploymentSettings::list_signing_public_keys},
    {"version_name", &DeploymentSettings::version_name},
    {"packaged_dir", &DeploymentSettings::packaged_dir},
    {"data_dir", &DeploymentSettings::data_dir},
    {"is_online", nullptr, &DeploymentSettings::is_online},
    {"is_version", nullptr, &DeploymentSettings::is_version},
    {"version_check_timeout_seconds", nullptr, nullptr, nullptr, &DeploymentSettings::version_check_timeout_seconds},
    {"list_timeout_seconds", nullptr, nullptr, nullptr, &DeploymentSettings::list_timeout_seconds},
    {"retry_backoff_cap_seconds", nullptr, nullptr, nullptr, &DeploymentSettings::retry_backoff_cap_seconds},
    {"http_connect_timeout_seconds", nullptr, nullptr, nullptr, &DeploymentSettings::http_connect_timeout_seconds},
    {"http_stall_bytes", nullptr, nullptr, nullptr, &DeploymentSettings::http_stall_bytes},
    {"http_stall_seconds", nullptr, nullptr, nullptr, &DeploymentSettings::http_stall_seconds},
    {"resume_min_bytes", nullptr, nullptr, nullptr, &DeploymentSettings::resume_min_bytes},
    {"parallel_downloads", nullptr, nullptr, nullptr, &DeploymentSettings::parallel_downloads},
    {"http2_prior_knowledge", nullptr, &DeploymentSettings::http2_prior_knowledge},
    {"cache_safe_addresses", nullptr, &DeploymentSettings::cache_safe_addresses},
    {"delta_patches", nullptr, &DeploymentSettings::delta_patches},
};

constexpr std::size_t kMaxListedKeys = 8;
// More transfers at once than this gain nothing over one connection and only hold memory.
constexpr double kMaxParallelDownloads = 64;

// Takes the key and a description of the problem but not the value, which keeps secrets out of
// messages.
[[noreturn]] void fail_key(const std::string& origin, std::string_view key, const std::string& problem) {
    throw DeploymentSettingsError(origin + ": key \"" + std::string(key) + "\" " + problem);
}

// A key name from the file, shown in a message: printable ASCII only, and not too long.
std::string printable(std::string_view name) {
    std::string shown;
    for (char c : name.substr(0, 64)) shown += (c >= 0x20 && c < 0x7f && c != '"') ? c : '?';
    if (name.size() > 64) shown += "...";
    return shown;
}

// Plain comparisons keep the result independent of the locale and well defined for negative char
// values, unlike the standard character functions.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_scheme_address(const std::string& text) {
    auto colon = text.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    if (!((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = text[i];
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// With base "/srv/game", "data" becomes "/srv/game/data" and "../data" becomes "/srv/data"; the
// joining is textual and does not touch the disk. An empty value is returned as it is so that
// validate can refuse it, since joining it would yield the base folder itself.
std::string resolve_folder(const std::string& value, const std::filesystem::path& base) {
    if (value.empty() || value.front() == '/' || is_scheme_address(value)) return value;
    return (base / value).lexically_normal().string();
}

}  // namespace

DeploymentSettings DeploymentSettings::parse(const std::string& text, const std::string& origin) {
    engine::json::Json tree;
    try {
        tree = engine::json::parse(text);
    } catch (const engine::json::JsonParseError& e) {
        // The parser's message names only the position and the reason or limit, never the text.
        if (e.fault != engine::json::JsonParseError::Fault::Syntax)
            throw DeploymentSettingsError(origin + ": " + e.what());
        throw DeploymentSettingsError(origin + ": malformed JSON: " + e.what());
    }
    if (!tree.is_object()) throw DeploymentSettingsError(origin + ": the settings must be a JSON object");

    DeploymentSettings settings;
    for (const auto& [name, value] : tree.items()) {
        const Key* key = nullptr;
        for (const Key& candidate : kKeys)
            if (name == candidate.name) key = &candidate;
        // Refusing unknown names keeps a misspelt key from silently leaving its default in force.
        if (!key) throw DeploymentSettingsError(origin + ": unknown key \"" + printable(name) + "\"");
        if (key->text) {
            if (!value.is_string()) fail_key(origin, name, std::string("must be a text, not ") + value.type_name());
            settings.*(key->text) = value.get<std::string>();
        } else if (key->number) {
            // Whole numbers and fractions both pass here; settings that must be whole are checked
            // in validate.
            if (!value.is_number()) fail_key(origin, name, std::string("must be a number, not ") + value.type_name());
            settings.*(key->number) = value.get<double>();
        } else if (key->texts) {
            if (!value.is_array())
                fail_key(origin, name, std::string("must be a list of texts, not ") + value.type_name());
            // The length is checked before any entry is copied.
            if (value.size() > kMaxListedKeys)
                fail_key(origin, name, "holds more than " + std::to_string(kMaxListedKeys) + " entries");
            for (const auto& item : value) {
                if (!item.is_string()) fail_key(origin, name, std::string("must hold texts, not ") + item.type_name());
                (settings.*(key->texts)).push_back(item.get<std::string>());
            }
        } else {
            if (!value.is_boolean())
                fail_key(origin, name, std::string("must be true or false, not ") + value.type_name());
            settings.*(key->flag) = value.get<bool>();
        }
    }
    return settings;
}

DeploymentSettings DeploymentSettings::load(const std::string& path) {
    std::string text;
    try {
        text = engine::files::read_text(path);
    } catch (const engine::IoError& e) {
        throw DeploymentSettingsError(std::string("cannot read the settings file: ") + e.what());
    }
    DeploymentSettings settings = parse(text, path);
    std::error_code ignored;
    // The error-code overload yields an empty path on failure instead of throwing, and the next
    // line then falls back to the path as given. For "settings.json" in the working directory
    // "/srv/game", the base is "/srv/game".
    std::filesystem::path file = std::filesystem::absolute(path, ignored);
    if (file.empty()) file = path;
    std::filesystem::path base = file.parent_path();
    settings.packaged_dir = resolve_folder(settings.packaged_dir, base);
    settings.data_dir = resolve_folder(settings.data_dir, base);
    // Runs after the merge with the defaults, so values the file left out are checked as well.
    settings.validate(path);
    return settings;
}

// Stops at the first rule broken, so a message names one key even when several are wrong.
void DeploymentSettings::validate(const std::string& origin) const {
    // The secrets' messages describe the form only; the value never leaves this function.
    bool key_ok = bundle_key.size() == 16;
    for (char c : bundle_key) key_ok = key_ok && is_ascii_alnum(c);
    if (!key_ok) fail_key(origin, "bundle_key", "must be 16 ASCII letters and digits");

    // The size test comes first so that the first character is read only when there is one. Seven
    // characters are the space plus six letters, and the loop starts at 1 to skip the space.
    bool salt_ok = request_salt.size() == 7 && request_salt[0] == ' ';
    for (std::size_t i = 1; salt_ok && i < request_salt.size(); ++i)
        salt_ok = request_salt[i] >= 'a' && request_salt[i] <= 'z';
    if (!salt_ok) fail_key(origin, "request_salt", "must be a space followed by six lower-case letters");

    if (!engine::is_http_base_address(server_release_url, ""))
        fail_key(origin, "server_release_url",
                 "must be http:// or https:// followed by a host and an optional port, without a path or a trailing "
                 "\"/\"");
    if (!engine::is_http_base_address(server_test_url, "/qvx"))
        fail_key(origin, "server_test_url",
                 "must be http:// or https:// followed by a host, an optional port and \"/qvx\"");
    if (!engine::is_http_base_address(agreement_base_url, "", engine::HttpSchemes::HttpsOnly))
        fail_key(origin, "agreement_base_url",
                 "must be https:// followed by a host and an optional port, without a path or a trailing \"/\"");

    // 64 hexadecimal digits spell the 32 bytes of an Ed25519 public key; empty is a permitted
    // state of its own.
    bool signing_ok = code_signing_public_key.empty() || code_signing_public_key.size() == 64;
    for (char c : code_signing_public_key) signing_ok = signing_ok && is_hex(c);
    if (!signing_ok) fail_key(origin, "code_signing_public_key", "must be empty or 64 hexadecimal digits");

    for (const Key& key : kKeys) {
        // The range is chosen by the name's ending, so a new numeric key ending in "_seconds" gets
        // it without further code, while http_stall_bytes is passed over.
        if (!key.number || !std::string_view(key.name).ends_with("_seconds")) continue;
        const double seconds = this->*(key.number);
        // NaN compares false with everything and would slip through both range tests, hence the
        // separate finiteness test.
        if (!std::isfinite(seconds) || seconds <= 0 || seconds > 3600)
            fail_key(origin, key.name, "must be a number of seconds above 0 and at most 3600");
    }

    // Hexadecimal digits mean the same in either case, so keys are compared in lower case;
    // otherwise "AB..." and "ab..." would pass as two different keys.
    auto lower = [](std::string text) {
        for (char& c : text) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
        return text;
    };
    std::vector<std::string> list_keys;
    for (const auto& list_key : list_signing_public_keys) {
        bool list_key_ok = list_key.size() == 64;
        for (char c : list_key) list_key_ok = list_key_ok && is_hex(c);
        if (!list_key_ok) fail_key(origin, "list_signing_public_keys", "must hold keys of 64 hexadecimal digits");
        // With no code-signing key set, this compares against an empty text, which a key of 64
        // digits cannot equal.
        if (lower(list_key) == lower(code_signing_public_key))
            fail_key(origin, "list_signing_public_keys", "must not hold the code-signing key");
        for (const auto& earlier : list_keys)
            if (earlier == lower(list_key)) fail_key(origin, "list_signing_public_keys", "holds a key twice");
        list_keys.push_back(lower(list_key));
    }
    // parse has the same limit; this one covers settings that were filled in without it.
    if (list_signing_public_keys.size() > kMaxListedKeys)
        fail_key(origin, "list_signing_public_keys", "holds more than " + std::to_string(kMaxListedKeys) + " entries");

    if (version_name.empty()) fail_key(origin, "version_name", "must not be empty");
    if (packaged_dir.empty()) fail_key(origin, "packaged_dir", "must not be empty");
    if (data_dir.empty()) fail_key(origin, "data_dir", "must not be empty");
    // The range is tested before the cast, because converting a double that does not fit a long
    // long is undefined. 1024.5 is cast to 1024, differs from itself and fails; NaN already fails
    // the first comparison.
    auto whole_within = [](double value, double low, double high) {
        return value >= low && value <= high && value == static_cast<double>(static_cast<long long>(value));
    };
    // The stall watchdog cannot be turned off either: it needs at least one whole byte.
    if (!whole_within(http_stall_bytes, 1, 1e12))
        fail_key(origin, "http_stall_bytes", "must be a whole number of at least 1");
    // The upper bound of 1e15 lies below 2 to the power of 53, so whole numbers in the range are
    // held exactly by a double.
    if (!whole_within(resume_min_bytes, 1, 1e15))
        fail_key(origin, "resume_min_bytes", "must be a whole number of bytes of at least 1");
    if (!whole_within(parallel_downloads, 1, kMaxParallelDownloads))
        fail_key(origin, "parallel_downloads",
                 "must be a whole number from 1 to " + std::to_string(static_cast<int>(kMaxParallelDownloads)));
}
