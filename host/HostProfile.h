#pragma once
// The host profile: everything the host layer answers, read from one JSON file. It fixes the
// privacy answer and when it is sent, the configuration and its callback, the client
// information, the host's cipher key and signing secret, and the scripted answers of ads and
// logins. Secrets live only here (and in the file); nothing prints a profile.
//
// File format (every member optional; members starting with "_" are comments):
//   "privacy":        {"answer": "onAgreeAlready" | "onAgreeAndEnter" | "onRefuseAndExist" | "none",
//                      "when": <when>}
//   "config":         {"get_config": <text or object>,          what "getConfig" returns
//                      "on_get_config": {"text": <text or object>, "when": <when>} | null}
//   "client_info":    {...}                                     what "getClientInfo" returns
//   "device_id":      text                                      put into the client information
//   "cipher_key":     64 hex digits                             AES-256-GCM key
//   "ngister_secret": text                                      HMAC-SHA256 key of "getNgister"
//   "reward_video":   [{"name": "onVideoOpensuccess" | "onVideoFinish" | "onVideoClose" |
//                               "onVideoError" | "onGetAdInfo", "text": text}, ...]
//   "wechat_code":    text | null    answer of "wxLogin" (message "onGetWechatCode")
//   "ysdk_login":     text | null    answer of "ysdkLogin" (message "onYSDKLoginSuccess")
//   "sm_id":          text | null    answer of "requestSMId" (message "getSMId")
//   "td_id", "hs_token": text | null  results of "requestTDId" and "getHSToken"
//   "screen":         {"width": int, "height": int, "safe_area": bool}
//   "network":        int            result of "isNetworkAvailable" (1: available)
//   "country":        {"current": text, "real": text}
//   "version":        {"name": text, "code": int}
//   "channel_name":   text
//   "activity_numbers": {"<date>": int, ...}   "getActivityNumByDate"; other dates give 0
//   "failures":       {"<method>": "message", ...}  the method throws with that message
// <when> is {"after": "splash" | "create", "frames": int} or {"after": ..., "seconds": number}:
// counted from the first "FinishCustomSplash" call or from the creation of the helper object;
// frames are engine frames, seconds are real time. "splash" and "create" alone mean no delay.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace host {

struct When {
    enum class After { Splash, Create };
    After after = After::Splash;
    int frames = 0;
    double seconds = 0.0;
};

struct ScriptedMessage {
    std::string name;
    std::string text;
};

struct TimedMessage {
    ScriptedMessage message;
    When when;
};

struct HostProfile {
    std::string source = "<built-in>";  // the file it came from, for errors

    std::optional<TimedMessage> privacy = TimedMessage{{"onAgreeAndEnter", ""}, {}};
    std::string get_config;
    std::optional<TimedMessage> on_get_config;
    std::string client_info = "{}";  // JSON text, device identifier included
    std::optional<std::string> device_id;

    std::string cipher_key;      // 64 hex digits, or empty: no cipher
    std::string ngister_secret;  // empty: no signing

    std::vector<ScriptedMessage> reward_video;
    std::optional<std::string> wechat_code;
    std::optional<std::string> ysdk_login;
    std::optional<std::string> sm_id;
    std::optional<std::string> td_id;
    std::optional<std::string> hs_token;

    int screen_width = 1080;
    int screen_height = 1920;
    bool safe_area = false;
    int network = 1;
    std::string current_country = "CN";
    std::string real_country = "CN";
    std::string version_name = "1.0.0";
    int version_code = 1;
    std::string channel_name = "web";
    std::map<std::string, int, std::less<>> activity_numbers;
    std::map<std::string, std::string, std::less<>> failures;

    // Throws engine::IoError (unreadable file) or engine::FormatError naming the file and the
    // member ("privacy.when.frames") that is wrong.
    static HostProfile load(const std::string& path);
    static HostProfile parse(const std::string& text, const std::string& source);

    // The resolved profile as one JSON object of plain values; the Java host reads this form.
    nlohmann::ordered_json resolved() const;
};

}  // namespace host
