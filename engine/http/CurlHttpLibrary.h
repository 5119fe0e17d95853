#pragma once
// The entry points of the libcurl client's library (lib/libengine_http_curl.so), which the
// engine finds with dlsym when it loads the library at run time (engine/http/LoadingHttpClient.h).
// They are defined in engine/http/CurlHttpClient.cpp; nothing else calls them by name.
#include <string>

#include "engine/http/CurlHttpOptions.h"

namespace engine {
class HttpClient;
}  // namespace engine

extern "C" {
// Initialises libcurl on the calling thread when the installed libcurl says its initialisation
// is thread-safe, so that the first client, made on the main thread, does not pay for it; with
// an older libcurl it does nothing and the first client initialises it on its own thread.
// False, with `error` set, when the initialisation failed.
bool torva_http_curl_prepare(std::string* error);
// A new client owned by the caller, on the calling thread (main thread only from then on);
// nullptr, with `error` set, when it cannot be made.
engine::HttpClient* torva_http_curl_make_client(const engine::CurlHttpOptions* options, std::string* error);
}

namespace engine::curl_library {

inline constexpr const char* kFileName = "libengine_http_curl.so";
inline constexpr const char* kPrepareSymbol = "torva_http_curl_prepare";
inline constexpr const char* kMakeSymbol = "torva_http_curl_make_client";
using Prepare = decltype(&torva_http_curl_prepare);
using Make = decltype(&torva_http_curl_make_client);

}  // namespace engine::curl_library
