#include "engine/core/EventsFile.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "engine/core/Engine.h"
#include "engine/core/Errors.h"

namespace engine {

namespace {

struct State {
    std::mutex mutex;
    std::FILE* file = nullptr;
};

State& state() {
    static State instance;
    return instance;
}

// Start-up of the process, for events written while no engine exists.
const auto g_process_start = std::chrono::steady_clock::now();

double seconds_since_startup() {
    if (Engine::exists()) return Engine::current().clock().real_time_since_startup();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_process_start).count();
}

}  // namespace

void EventsFile::open(const std::string& path) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.file) std::fclose(s.file);
    s.file = std::fopen(path.c_str(), "w");
    if (!s.file) throw IoError("cannot open the events file " + path);
}

void EventsFile::close() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
}

bool EventsFile::is_open() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.file != nullptr;
}

void EventsFile::write(nlohmann::ordered_json event) {
    if (!event.is_object()) event = nlohmann::ordered_json{{"value", std::move(event)}};
    event["frame"] = Engine::exists() ? Engine::current().clock().frame_count() : 0;
    event["time"] = seconds_since_startup();
    // Host texts are not always valid UTF-8; a bad byte must not lose the line.
    std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.file) return;
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
}

}  // namespace engine
