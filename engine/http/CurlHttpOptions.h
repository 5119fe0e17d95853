#pragma once
// The settings of the libcurl client (engine/http/CurlHttpClient.h), apart from it so that code
// which hands them to a client it loads later (engine/http/LoadingHttpClient.h) needs no libcurl.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/time/Clock.h"

namespace engine {

struct CurlHttpOptions {
    // A PEM file of certificate authorities trusted instead of the system's (tests with their
    // own authority). Verification itself cannot be turned off.
    std::string ca_file;
    // The clock of the stall watchdog; default: the steady clock. The engine passes its own.
    std::shared_ptr<TimeSource> time_source;
    // Defaults for requests that set no limit of their own.
    double connect_timeout_seconds = 10;
    std::uint64_t stall_bytes = 1024;
    double stall_seconds = 30;
};

}  // namespace engine
