#pragma once
// The events file: one JSON object per line, for end-to-end checks of what the app did at the
// host boundary. Process-wide; every line is flushed as soon as it is written, so a test or a
// crash sees everything up to the last event. Thread-safe.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace engine {

class EventsFile {
public:
    // Creates or truncates the file; closes the one open before. Throws IoError.
    static void open(const std::string& path);
    static void close();
    static bool is_open();
    // Writes the event's members followed by "frame" (the engine's frame count, 0 without an
    // engine) and "time" (real seconds since start-up). Does nothing while no file is open.
    // Every text in it has the user information of its addresses redacted, and a text longer
    // than kMaxTextBytes keeps only its first kMaxTextBytes bytes (fewer where a UTF-8
    // character would be split); then "cut" (before "frame") maps each cut member, nested ones
    // as "header.Name" or "args.0", to its length before it was cut.
    static void write(nlohmann::ordered_json event);

    // A server's address or answer can be of any length; a line of the file stays readable.
    static constexpr std::size_t kMaxTextBytes = 64 * 1024;
};

}  // namespace engine
