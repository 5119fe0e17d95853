// The main-thread-only objects stop the program, naming themselves, when another thread calls
// them (debug builds; release builds check nothing).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/bundle/Bundle.h"
#include "engine/bundle/BundleWriter.h"
#include "engine/hot/HotRuntime.h"
#include "engine/scene/ComponentRegistry.h"
#include "support/EngineFixture.h"
#include "support/TestPaths.h"

namespace {

using testing_support::EngineTest;

// Joins before returning, so the call has ended while whatever it refers to still exists;
// destroying an unjoined thread would itself terminate the program.
void on_another_thread(const std::function<void()>& call) { std::thread(call).join(); }

TEST_F(EngineTest, MainThreadObjectsStopACallFromAnotherThread) {
#ifdef NDEBUG
    GTEST_SKIP() << "checked in debug builds only";
#endif
    // In this style the child process runs the test again from its start up to the death
    // statement, so the setup below must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing_support::TempDir dir;
    const std::string key = "0123456789abcdef";
    engine::Bundles::set_key(key);
    engine::BundleWriter writer;
    writer.add_text("a", {'a'});
    writer.write(dir.str() + "/a.bundle", key);
    auto bundle = engine::Bundle::open(dir.str() + "/a.bundle");
    ASSERT_NE(bundle, nullptr);

    struct Case {
        // Also the start of the expected message: "Scene" gives "Scene is main thread only".
        const char* owner;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"Scene", [&] { scene().create_object("Other"); }},
        {"Scheduler", [&] { eng().scheduler().call_later_real(1, [] {}); }},
        {"ComponentRegistry", [] { engine::ComponentRegistry::instance().has("Other"); }},
        {"HotRuntime", [] { engine::HotRuntime::instance().module_names(); }},
        {"the bundle key", [] { engine::Bundles::has_key(); }},
        {"Bundle", [&] { bundle->contains("a"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        c.call();  // the owning thread is fine
        // The call dies in a child process, so the loop goes on to the next owner; the message
        // must match too, as a death for another reason does not count.
        EXPECT_DEATH(on_another_thread(c.call), std::string(c.owner) + " is main thread only");
    }
}

}  // namespace
