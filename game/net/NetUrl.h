#pragma once
// Game-server addresses: the base address, the route and, when signed, the common query that
// describes the client, the device and the versions, with a time 300 s ahead, a one-time value,
// the signature over route, version, channel, device, time and one-time value (salted with the
// deployment's request salt), and the host's value for the same route, time and one-time value.
// Values go into the query as held, except that bytes which would break the query (controls,
// space, non-ASCII, and " # % & < > \ ^ ` { | }) are percent-encoded; the signature covers the
// raw values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/ClientInfo.h"

class NetUrl {
public:
    NetUrl() = default;

    // Takes the client information from the host bridge; until then nothing is signed.
    void Init();
    // The base address followed by the route, and "?" with the signed query when asked for and
    // the client information is known.
    std::string GetUrl(const std::string& baseCmdUrl, bool isUseSign);
    // The signed query without "?", or empty text before Init. A fresh time and one-time value
    // on every call.
    std::string GetCommonUrlData(const std::string& requestRoute);

    // The form a value takes in the query.
    static std::string EscapeQueryValue(std::string_view value);

private:
    friend struct SystemTestAccess;
    std::string GetParams(const std::string& requestRoute, std::int64_t time, const std::string& nonce_str);
    std::string GetSign(const std::string& requestRoute, std::int64_t time, const std::string& nonce_str);
    std::string GetYid();
    std::string GetDeviceId();

    std::optional<ClientInfo> clientInfo;
};
