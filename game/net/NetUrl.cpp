/*
 * Builds game-server addresses and signs their queries. GetUrl asks GetCommonUrlData for the
 * query, which fixes one time and one one-time value and passes them to GetParams; there they
 * enter the query, the signature and the host's value alike. Init has to run first: without client
 * information GetParams returns empty text, and GetUrl then falls back to the plain address.
 */
#include "game/net/NetUrl.h"

#include <algorithm>

#include "engine/http/UrlEncoding.h"
#include "engine/prefs/Prefs.h"
#include "game/launch/Debug.h"
#include "game/launch/GameDefine.h"
#include "game/util/GameTools.h"
#include "game/util/MD5Helper.h"
#include "game/util/TimeUtil.h"
#include "sdk/SdkMgr.h"

namespace {

// Signed addresses are valid for a while after they are made.
constexpr std::int64_t kSignLeadSeconds = 300;

// Absent and empty count as the same, so neither produces a parameter with no value.
bool is_empty(const std::optional<std::string>& value) { return !value || value->empty(); }

// "&key=value" for a member, or nothing when it is empty.
std::string optional_piece(const char* key, const std::optional<std::string>& value) {
    if (is_empty(value)) return "";
    return std::string(key) + NetUrl::EscapeQueryValue(*value);
}

}  // namespace

std::string NetUrl::EscapeQueryValue(std::string_view value) {
    // The predicate marks the bytes to encode. "a&b" becomes "a%26b" and cannot start a new
    // parameter. Since "%" is encoded too, text that is already encoded is encoded again, so
    // values must be passed raw.
    return engine::percent_encode(value, [](unsigned char byte) {
        static constexpr std::string_view kBreaking = " \"#%&<>\\^`{|}";
        return byte < 0x20 || byte >= 0x7F || kBreaking.find(static_cast<char>(byte)) != std::string_view::npos;
    });
}

void NetUrl::Init() { clientInfo = SdkMgr::Instance().GetClientInfo(); }

std::string NetUrl::GetUrl(const std::string& baseCmdUrl, bool isUseSign) {
    if (isUseSign) {
        std::string query = GetCommonUrlData(baseCmdUrl);
        if (!query.empty()) return GameDefine::ServerURL() + baseCmdUrl + "?" + query;
    }
    return GameDefine::ServerURL() + baseCmdUrl;
}

std::string NetUrl::GetCommonUrlData(const std::string& requestRoute) {
    // True Unix time: the server reads "et" as an instant, and the local epoch is off by the
    // zone's change of offset since 1970.
    std::int64_t time = TimeUtil::UnixTimeSeconds() + kSignLeadSeconds;
    // Drawn once per query: the signature only matches if it is made from the same time and
    // one-time value that are sent.
    std::string nonce_str = GameTools::GenerateUUID();
    return GetParams(requestRoute, time, nonce_str);
}

std::string NetUrl::GetParams(const std::string& requestRoute, std::int64_t time, const std::string& nonce_str) {
    if (!clientInfo) return "";
    const ClientInfo& info = *clientInfo;
    std::string query;
    // Carries no leading "&" because it opens the query; the pieces after it bring their own.
    query += optional_piece("version_name=", info.version_name);
    // The channel is sent in any case, with "web" standing in for an absent or empty one.
    query += is_empty(info.channel_name) ? "&channel_name=web" : optional_piece("&channel_name=", info.channel_name);
    query += optional_piece("&box_pkg_name=", info.box_pkg_name);
    query += optional_piece("&ii=", info.ii);
    query += optional_piece("&idfa=", info.idfa);
    query += optional_piece("&oaid=", info.oaid);
    query += optional_piece("&mac_addr=", info.mac_addr);
    query += optional_piece("&wifi_mac_addr=", info.wifi_mac_addr);
    query += optional_piece("&os_version=", info.os_version);
    query += optional_piece("&phone_model=", info.phone_model);
    query += optional_piece("&phone_brand=", info.phone_brand);
    // Returns a whole "&device_id=" piece, with the value taken from the host bridge rather than
    // from clientInfo.
    query += GetDeviceId();
    query += is_empty(info.platform) ? "&platform=android" : optional_piece("&platform=", info.platform);
    query += "&user_id=";
    query += "&yid=" + EscapeQueryValue(GetYid());
    query += "&game_version=" + EscapeQueryValue(GameDefine::resVersion);
    query += "&base_version=" + EscapeQueryValue(GameDefine::baseVersion);
    query += "&version_name=" + EscapeQueryValue(GameDefine::clientAppVersion);
    query += "&nonce_str=" + EscapeQueryValue(nonce_str);
    query += "&et=" + std::to_string(time);
    query += "&sign=" + EscapeQueryValue(GetSign(requestRoute, time, nonce_str));
    query += "&ngister=" + EscapeQueryValue(SdkMgr::Instance().GetNgister(requestRoute, time, nonce_str));
    Debug::Log("RequestParameter: " + query);
    return query;
}

// Hashes route, version, channel, device, time and one-time value, separated by single spaces,
// with the salt directly after the last. Changing the order or spacing changes every signature.
std::string NetUrl::GetSign(const std::string& requestRoute, std::int64_t time, const std::string& nonce_str) {
    // An absent version is hashed as the word "null", although the query leaves the parameter out.
    std::string version = clientInfo && clientInfo->version_name ? *clientInfo->version_name : "null";
    std::string channel = clientInfo && clientInfo->channel_name ? *clientInfo->channel_name : "web";
    std::string device = SdkMgr::Instance().GetDeviceId();
    // The salt is a deployment secret: it is part of the hashed text only, never of a log line.
    std::string text = requestRoute + " " + version + " " + channel + " " + device + " " + std::to_string(time) + " " +
                       nonce_str + GameDefine::settings().request_salt;
    std::string hash = MD5Helper::GetMd5Hash(text);
    // Replaces "/" and drops "=", so "ab/c=" becomes "ab_c".
    std::replace(hash.begin(), hash.end(), '/', '_');
    hash.erase(std::remove(hash.begin(), hash.end(), '='), hash.end());
    return hash;
}

// Without a stored value the result is empty, and the query then carries "&yid=" with nothing
// after it.
std::string NetUrl::GetYid() { return engine::Prefs::store().get("PlayerInfo.yid").value_or(""); }

// For the query only; GetSign hashes the raw identifier.
std::string NetUrl::GetDeviceId() { return "&device_id=" + EscapeQueryValue(SdkMgr::Instance().GetDeviceId()); }
