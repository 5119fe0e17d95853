/*
 * Installs services and records each one, so that the destructor takes down just what this owner
 * put in place.
 */
#include "engine/core/Platform.h"

#include "engine/core/Errors.h"
#include "engine/core/EventsFile.h"

namespace engine {

Platform::~Platform() {
    close_events_file();
    // Reset by hand because members are destroyed only after this body, when the bridge and the
    // store would already be uninstalled.
    m_engine.reset();
    if (m_uses_bridge) JavaBridge::use(nullptr);
    if (m_uses_preferences) Prefs::use(nullptr);
    for (auto sink = m_log_sinks.rbegin(); sink != m_log_sinks.rend(); ++sink) Log::remove_sink(*sink);
}

void Platform::add_log_sink(std::shared_ptr<LogSink> sink) {
    Log::add_sink(sink);
    m_log_sinks.push_back(std::move(sink));
}

void Platform::use_preferences(std::shared_ptr<PreferencesStore> store) {
    Prefs::use(std::move(store));
    // Set after the call, so a throw from it leaves the flag as it was.
    m_uses_preferences = true;
}

void Platform::use_java_bridge(std::shared_ptr<JavaBridge> bridge) {
    JavaBridge::use(std::move(bridge));
    m_uses_bridge = true;
}

Engine& Platform::start_engine(EngineOptions options) {
    m_engine = std::make_unique<Engine>(std::move(options));
    return *m_engine;
}

Engine& Platform::engine() {
    if (!m_engine) throw NullReferenceError("the platform has no engine yet");
    return *m_engine;
}

void Platform::open_events_file(const std::string& path) {
    EventsFile::open(path);
    m_events_open = true;
}

void Platform::add_events_log_sink(std::shared_ptr<LogSink> sink) {
    Log::add_sink(sink);
    m_events_sink = std::move(sink);
}

void Platform::close_events_file() {
    // The sink leaves the log before the file closes. Clearing both records makes a repeated call,
    // such as the destructor's, do nothing.
    if (m_events_sink) Log::remove_sink(m_events_sink);
    m_events_sink.reset();
    if (m_events_open) EventsFile::close();
    m_events_open = false;
}

}  // namespace engine
