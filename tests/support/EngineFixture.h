#pragma once
// The fixtures every test of the system derives from.
//   SystemTest: the system's process-wide state (game/testing/SystemTestAccess.h; the engine's
//               alone in the engine's and host's programs) at its start values when a case
//               begins and again when it ends.
//   EngineTest: that, and a test engine on a hand-driven clock: frames are stepped
//               explicitly, so a schedule of minutes runs in microseconds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/log/Log.h"
#include "engine/testing/TestAccess.h"
#if __has_include("game/testing/SystemTestAccess.h")
#include "game/testing/SystemTestAccess.h"
#define TORVA_TESTS_SEE_THE_SYSTEM 1
#endif

namespace testing_support {

// The system's one reset where the program links the system; the engine's and host's own
// programs link neither it nor its headers, and put back the engine's state alone.
inline void ResetProcessStateForTests() {
#ifdef TORVA_TESTS_SEE_THE_SYSTEM
    ResetSystemForTests();
#else
    engine::TestAccess::forget_hot_modules();
    engine::TestAccess::forget_bundle_key();
    engine::TestAccess::forget_atlas_handlers();
    engine::TestAccess::clear_after_first_scene_hooks();
#endif
}

class SystemTest : public ::testing::Test {
protected:
    SystemTest() { ResetProcessStateForTests(); }
    ~SystemTest() override { ResetProcessStateForTests(); }
};

class EngineTest : public SystemTest {
protected:
    EngineTest() {
        engine::EngineOptions options;
        options.time_source = m_time;
        options.pacing = engine::Pacing::Unpaced;
        m_engine = std::make_unique<engine::Engine>(std::move(options));
    }
    ~EngineTest() override {
        // While the engine still runs, as the fixtures' own resets always were.
        ResetProcessStateForTests();
        m_engine.reset();
    }

    engine::Engine& eng() { return *m_engine; }
    engine::Scene& scene() { return m_engine->scene(); }
    engine::ManualTimeSource& time() { return *m_time; }
    // Steps frames of dt seconds each.
    void frames(int count, double dt = 1.0 / 60.0) { m_engine->step_frames(count, dt); }
    // Steps frames until pred holds or `limit` frames have passed; returns whether it held.
    template <class Pred>
    bool frames_until(Pred pred, int limit = 100000, double dt = 1.0 / 60.0) {
        for (int i = 0; i < limit; ++i) {
            if (pred()) return true;
            m_engine->step_frames(1, dt);
        }
        return pred();
    }

    // The log lines that start with one of the prefixes, in order.
    std::vector<std::string> lines_starting(const std::vector<std::string>& prefixes) {
        std::vector<std::string> out;
        for (const auto& line : log->texts())
            for (const auto& prefix : prefixes)
                if (line.rfind(prefix, 0) == 0) {
                    out.push_back(line);
                    break;
                }
        return out;
    }

    std::shared_ptr<engine::ManualTimeSource> m_time = std::make_shared<engine::ManualTimeSource>();
    std::unique_ptr<engine::Engine> m_engine;
    engine::ScopedCapture log;
};

}  // namespace testing_support
