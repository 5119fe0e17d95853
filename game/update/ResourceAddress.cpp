/*
 * Turns a URL into the address to request. Both functions read the setting on each call and return
 * the URL unchanged while it is off; otherwise each adds one query pair.
 */
#include "game/update/ResourceAddress.h"

#include <atomic>
#include <chrono>

#include "game/launch/GameDefine.h"

namespace resource_address {

namespace {

bool cache_safe() { return GameDefine::settings().cache_safe_addresses; }

// A query already in the URL is kept: "x?a=1" gets "&" before the pair, while "x" gets "?".
std::string with_query(std::string_view url, std::string_view pair) {
    std::string out(url);
    out += url.find('?') == std::string_view::npos ? '?' : '&';
    out += pair;
    return out;
}

}  // namespace

std::string file(std::string_view url, std::string_view md5) {
    if (!cache_safe()) return std::string(url);
    return with_query(url, "md5=" + std::string(md5));
}

std::string list(std::string_view url) {
    if (!cache_safe()) return std::string(url);
    // The time makes it new for every start; the count for every request within a millisecond.
    static std::atomic<unsigned> count{0};
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return with_query(url, "t=" + std::to_string(ms) + "-" + std::to_string(count++));
}

}  // namespace resource_address
