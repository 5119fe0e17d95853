#pragma once
// What a program installs for its run, with one owner. The services stack in layers:
//   log sinks -> preferences store -> Java bridge -> engine -> events file (and its log sink)
// A program installs each when it gets to it (in any order); whatever it installed is taken
// down when the owner goes, in the reverse of the layers, on every exit path alike. So the
// events file closes first (what the teardown logs reaches the console only), and the engine
// goes before the bridge and the store, which its scene's components may still use.
// Main thread only.
#include <memory>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/java/JavaBridge.h"
#include "engine/log/Log.h"
#include "engine/prefs/Prefs.h"

namespace engine {

class Platform {
public:
    Platform() = default;
    ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    // Adds a sink to the engine log.
    void add_log_sink(std::shared_ptr<LogSink> sink);
    // Installs the process-wide preferences store (Prefs::use).
    void use_preferences(std::shared_ptr<PreferencesStore> store);
    // Installs the process-wide Java bridge (JavaBridge::use).
    void use_java_bridge(std::shared_ptr<JavaBridge> bridge);

    Engine& start_engine(EngineOptions options);
    // Throws NullReferenceError before start_engine.
    Engine& engine();

    // Opens the events file; throws what EventsFile::open throws.
    void open_events_file(const std::string& path);
    // Sends the engine log to `sink` until the events file closes.
    void add_events_log_sink(std::shared_ptr<LogSink> sink);
    // Closes the events file and drops its sink now; the owner does it anyway when it goes.
    void close_events_file();

private:
    std::vector<std::shared_ptr<LogSink>> m_log_sinks;
    bool m_uses_preferences = false;
    bool m_uses_bridge = false;
    std::unique_ptr<Engine> m_engine;
    bool m_events_open = false;
    std::shared_ptr<LogSink> m_events_sink;
};

}  // namespace engine
