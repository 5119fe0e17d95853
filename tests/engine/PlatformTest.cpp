/*
 * Checks the order in which a Platform takes things down when it leaves scope. A component in the
 * engine's scene notes, from its on_destroy, which services are still there, and logs one last
 * line. That record must outlive the platform, since it is filled during the teardown and compared
 * afterwards. The log texts kept by the console sink and the events file then show which sinks
 * were still attached at each stage.
 */
#include "engine/core/Platform.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/EventsFile.h"
#include "engine/prefs/MemoryPreferences.h"
#include "engine/scene/Component.h"
#include "support/EventsFile.h"
#include "support/TestPaths.h"

using namespace engine;

namespace {

// Every call throws, as the test needs a bridge that is installed, not one that answers.
struct NoHost : JavaBridge {
    std::shared_ptr<JavaObject> create_object(std::string_view class_name, std::span<const JavaValue>) override {
        throw JavaError("class not found: " + std::string(class_name));
    }
    JavaValue call_static(std::string_view, std::string_view method, std::span<const JavaValue>,
                          JavaResultKind) override {
        throw JavaError("no method " + std::string(method));
    }
};

struct EventsSink : LogSink {
    void write(Severity, std::string_view text) override {
        EventsFile::write({{"kind", "log"}, {"text", std::string(text)}});
    }
};

// What a component of the scene still has when the engine goes.
struct Witness : Component {
    std::vector<std::string>* seen = nullptr;
    void on_destroy() override {
        seen->push_back(std::string("events file ") + (EventsFile::is_open() ? "open" : "closed"));
        seen->push_back(std::string("bridge ") + (JavaBridge::installed() ? "installed" : "gone"));
        seen->push_back(std::string("preferences ") + (Prefs::installed() ? "installed" : "gone"));
        // Goes through the log, so where it turns up tells which sinks outlast the events file:
        // the console has it, the file does not.
        Log::info("teardown line");
    }
};

TEST(PlatformTest, TakesDownTheEventsFileThenTheEngineThenWhatTheEngineUses) {
    testing_support::TempDir dir;
    const auto events_path = dir.path() / "events.jsonl";
    auto console = std::make_shared<CaptureSink>();
    // Declared outside the block because on_destroy writes through a pointer to it while the
    // block's end destroys the platform.
    std::vector<std::string> seen;
    {
        Platform platform;
        platform.add_log_sink(console);
        EngineOptions options;
        options.time_source = std::make_shared<ManualTimeSource>();
        options.pacing = Pacing::Unpaced;
        auto& engine = platform.start_engine(std::move(options));
        platform.use_preferences(std::make_shared<MemoryPreferences>());
        platform.use_java_bridge(std::make_shared<NoHost>());
        platform.open_events_file(events_path.string());
        platform.add_events_log_sink(std::make_shared<EventsSink>());
        engine.scene().create_object("Witness")->add_component<Witness>()->seen = &seen;
        Log::info("running line");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"events file closed", "bridge installed", "preferences installed"}));
    EXPECT_FALSE(Engine::exists());
    EXPECT_FALSE(JavaBridge::installed());
    EXPECT_FALSE(Prefs::installed());
    EXPECT_EQ(testing_support::Events::read(events_path).log_texts(), std::vector<std::string>{"running line"});
    // Logged with the platform gone: the console sink, still held here, must not receive it and
    // stays at two texts.
    Log::info("after the owner");
    EXPECT_EQ(console->texts(), (std::vector<std::string>{"running line", "teardown line"}));
}

}  // namespace
