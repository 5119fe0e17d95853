/*
 * Turns what happens in the engine into records for the events file and keeps a short log for the
 * terminal. The two log sinks get the same calls but differ in their target: one writes each text
 * whole as an event, the other stores shortened lines in memory behind a mutex. The remaining
 * functions build one JSON object each and hand it to EventsFile::write().
 */
#include "app/runner/Events.h"

#include <chrono>

#include "engine/core/EventsFile.h"
#include "engine/http/HttpRequest.h"
#include "engine/scene/SceneObject.h"

namespace runner {

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void EventsLogSink::write(engine::Severity severity, std::string_view text) {
    engine::EventsFile::write(
        {{"kind", "log"}, {"severity", std::string(engine::severity_name(severity))}, {"text", std::string(text)}});
}

void RecentLogSink::write(engine::Severity severity, std::string_view text) {
    // Info lines carry no prefix; others begin with the severity name and a colon.
    std::string line = severity == engine::Severity::Info ? "" : std::string(engine::severity_name(severity)) + ": ";
    // One screen line per log line: later lines of a long text are left out.
    line += text.substr(0, text.find('\n'));
    // The line is built before locking, so the lock covers only the queue.
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
    while (m_lines.size() > m_capacity) m_lines.pop_front();
}

// Returns a copy, so the caller can draw it without holding the lock.
std::deque<std::string> RecentLogSink::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

void write_http_event(const engine::HttpRequest& request) {
    nlohmann::ordered_json event{{"kind", "http"}, {"url", request.url()}};
    if (const auto& header = request.header()) event["header"] = {{header->first, header->second}};
    else event["header"] = nullptr;
    event["result"] = engine::http_result_name(request.result());
    event["status"] = request.status();
    event["bytes"] = request.bytes().size();
    // The key is left out, not null, when there was no error.
    if (!request.error().empty()) event["error"] = request.error();
    engine::EventsFile::write(std::move(event));
}

void write_object_created_event(const engine::SceneObject& object) {
    nlohmann::ordered_json event{{"kind", "object_created"}, {"name", object.name()}};
    if (const auto* parent = object.parent()) event["parent"] = parent->name();
    else event["parent"] = nullptr;
    event["path"] = object.path();
    engine::EventsFile::write(std::move(event));
}

}  // namespace runner
