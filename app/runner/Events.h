#pragma once
// What the runner adds to the events file (the hosts write their own calls and messages):
//   {"kind":"runner_start","monotonic":..}                        first line
//   {"kind":"log","severity":"info|warning|error","text":..}       every engine log line
//   {"kind":"http","url":..,"header":..,"result":..,"status":..,"bytes":..}  finished requests
//   {"kind":"object_created","name":..,"parent":..,"path":..}      copies of templates made
//                                                                  after the first scene loaded
//   {"kind":"hand_over","path":..,"monotonic":..}                 the entry object appeared
//   {"kind":"quit"}                                               the app asked to quit
//   {"kind":"exit","status":..,"reason":..}                       last line
// Every line also carries "frame" and "time" (real seconds since the engine started);
// "monotonic" is the machine's steady clock in seconds, comparable across processes.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/log/Log.h"

namespace engine {
class HttpRequest;
class SceneObject;
}  // namespace engine

namespace runner {

double monotonic_seconds();

class EventsLogSink : public engine::LogSink {
public:
    void write(engine::Severity severity, std::string_view text) override;
};

// The newest log lines, for the terminal screen.
class RecentLogSink : public engine::LogSink {
public:
    explicit RecentLogSink(std::size_t capacity) : m_capacity(capacity) {}
    void write(engine::Severity severity, std::string_view text) override;
    std::deque<std::string> lines() const;

private:
    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<std::string> m_lines;
};

void write_http_event(const engine::HttpRequest& request);
void write_object_created_event(const engine::SceneObject& object);

}  // namespace runner
