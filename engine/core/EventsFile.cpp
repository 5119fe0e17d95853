#include "engine/core/EventsFile.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/log/AddressRedaction.h"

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

using Json = nlohmann::ordered_json;

// Redacts and bounds every text of an event; events are built by this program, a few levels
// deep, so the walk stops at a depth no event reaches.
void bound_texts(Json& value, const std::string& member, Json& cut, int depth) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        const std::size_t length = text.size();
        if (auto redacted = redacted_addresses(text)) text = std::move(*redacted);
        if (text.size() <= EventsFile::kMaxTextBytes) return;
        std::size_t keep = EventsFile::kMaxTextBytes;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
        text.resize(keep);
        cut[member] = length;
        return;
    }
    if (depth >= 8) return;
    if (value.is_object()) {
        for (auto& item : value.items())
            bound_texts(item.value(), member.empty() ? item.key() : member + "." + item.key(), cut, depth + 1);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            bound_texts(value[i], member + "." + std::to_string(i), cut, depth + 1);
    }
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
    if (!is_open()) return;
    if (!event.is_object()) event = nlohmann::ordered_json{{"value", std::move(event)}};
    Json cut = Json::object();
    bound_texts(event, "", cut, 0);
    if (!cut.empty()) event["cut"] = std::move(cut);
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
