#pragma once
// The events file: one JSON object per line, for end-to-end checks of what the app did at the
// host boundary. Process-wide; every line is flushed as soon as it is written, so a test or a
// crash sees everything up to the last event. Thread-safe.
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
    static void write(nlohmann::ordered_json event);
};

}  // namespace engine
