#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/async/Steps.h"
#include "engine/async/Task.h"
#include "engine/fs/CommitQueue.h"
#include "engine/fs/Files.h"
#include "engine/scene/ComponentRegistry.h"
#include "engine/scene/Fields.h"
#include "support/EngineFixture.h"
#include "support/TestPaths.h"

using namespace engine;
using testing_support::EngineTest;

namespace {

struct Recorder : Component {
    std::vector<std::string>* events = nullptr;
    void note(const std::string& e) {
        if (events) events->push_back(e);
    }
    void awake() override { note("awake"); }
    void on_enable() override { note("enable"); }
    void start() override { note("start"); }
    void update() override { note("update"); }
    void on_disable() override { note("disable"); }
    void on_destroy() override { note("destroy"); }
};

struct Stepper : Component {
    std::vector<std::string> trace;
    Steps run(double seconds) {
        trace.push_back("first");
        co_await wait_seconds(seconds);
        trace.push_back("after wait");
        co_await next_frame();
        trace.push_back("next frame");
    }
    Steps inner() {
        trace.push_back("inner");
        co_await next_frame();
        throw std::runtime_error("inner failed");
    }
    Steps outer() {
        try {
            co_await inner();
        } catch (const std::runtime_error& e) {
            trace.push_back(std::string("caught ") + e.what());
        }
    }
    Steps failing() {
        co_await next_frame();
        throw std::logic_error("step broke");
    }
};

}  // namespace

TEST_F(EngineTest, HooksRunInOrderAndStartWaitsForTheFirstScene) {
    std::vector<std::string> events;
    auto* object = scene().create_object("A");
    auto* recorder = object->add_component<Recorder>();
    recorder->events = &events;
    // awake ran before events was set; only what follows is recorded
    frames(2);
    EXPECT_TRUE(events.empty()) << "no start or update before the first scene has loaded";
    object->set_keep_across_scene_loads(true);
    scene().load(nlohmann::json{{"objects", nlohmann::json::array()}});
    frames(1);
    object->set_active(false);
    object->set_active(true);
    scene().destroy(object);
    frames(1);
    EXPECT_EQ(events, (std::vector<std::string>{"start", "update", "disable", "enable", "disable", "destroy"}));
}

TEST_F(EngineTest, StepSequenceFirstPartRunsInsideStartAndWaitsUseGameTime) {
    scene().load(nlohmann::json{{"objects", nlohmann::json::array()}});
    auto* stepper = scene().create_object("S")->add_component<Stepper>();
    stepper->start_steps(stepper->run(0.5));
    EXPECT_EQ(stepper->trace, std::vector<std::string>{"first"});
    frames(20, 0.02);  // 0.38 s
    EXPECT_EQ(stepper->trace.size(), 1u);
    ASSERT_TRUE(frames_until([&] { return stepper->trace.size() == 2; }, 20, 0.02));
    EXPECT_GE(eng().clock().game_time() + 1e-9, 0.5);
    EXPECT_LT(eng().clock().game_time(), 0.5 + 0.02 + 1e-9) << "resumed in the first frame the wait was over";
    frames(1);
    EXPECT_EQ(stepper->trace.back(), "next frame");
}

TEST_F(EngineTest, TimeScaleZeroStopsGameTimeButNotRealTime) {
    scene().load(nlohmann::json{{"objects", nlohmann::json::array()}});
    auto* stepper = scene().create_object("S")->add_component<Stepper>();
    bool real_fired = false, game_fired = false;
    eng().clock().set_time_scale(0.0f);
    eng().scheduler().call_later_real(0.5, [&] { real_fired = true; });
    eng().scheduler().call_later_game(0.2, [&] { game_fired = true; });
    stepper->start_steps(stepper->run(0.1));
    frames(120, 0.05);  // 6 s of real time
    EXPECT_TRUE(real_fired);
    EXPECT_FALSE(game_fired);
    EXPECT_EQ(stepper->trace.size(), 1u);
    eng().clock().set_time_scale(1.0f);
    frames(10, 0.05);
    EXPECT_TRUE(game_fired);
    EXPECT_EQ(stepper->trace.size(), 3u);
}

TEST_F(EngineTest, ExceptionsAreLoggedAndTheLoopGoesOn) {
    scene().load(nlohmann::json{{"objects", nlohmann::json::array()}});
    auto* stepper = scene().create_object("S")->add_component<Stepper>();
    stepper->start_steps(stepper->failing());
    stepper->start_steps(stepper->outer());
    eng().scheduler().call_later_game(0, [] { throw std::runtime_error("delayed call broke"); });
    eng().add_frame_hook([] { throw std::out_of_range("hook broke"); });
    frames(3);
    EXPECT_TRUE(log->contains(Severity::Error, "std::logic_error: step broke"));
    EXPECT_TRUE(log->contains(Severity::Error, "std::runtime_error: delayed call broke"));
    EXPECT_TRUE(log->contains(Severity::Error, "std::out_of_range: hook broke"));
    EXPECT_EQ(stepper->trace, (std::vector<std::string>{"inner", "caught inner failed"}));
}

TEST_F(EngineTest, DestroyedComponentStopsItsStepsAndDelayedCalls) {
    scene().load(nlohmann::json{{"objects", nlohmann::json::array()}});
    auto* object = scene().create_object("S");
    auto* stepper = object->add_component<Stepper>();
    int calls = 0;
    stepper->expose("Ping", [&] { ++calls; });
    stepper->invoke("Ping", 0.1);
    stepper->start_steps(stepper->run(0.1));
    Ref<Stepper> ref(stepper);
    scene().destroy(object);
    EXPECT_FALSE(ref);
    frames(30);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(eng().scheduler().waiting_count(), 0u);
}

TEST_F(EngineTest, DelayedInvocationByNameHonoursGameTime) {
    scene().load(nlohmann::json{{"objects", nlohmann::json::array()}});
    auto* stepper = scene().create_object("S")->add_component<Stepper>();
    int calls = 0;
    stepper->expose("InitGameEntry", [&] { ++calls; });
    stepper->invoke("InitGameEntry", 0.2);
    frames(11, 0.017);  // 0.17 s (the first frame adds no time)
    EXPECT_EQ(calls, 0);
    frames(4, 0.017);
    EXPECT_EQ(calls, 1);
    stepper->invoke("Missing", 0);
    frames(2);
    EXPECT_TRUE(log->contains(Severity::Error, "Trying to invoke method: Stepper.Missing couldn't be called."));
}

namespace {
Task<int> add_later(int a, int b) {
    co_await next_frame();
    co_await wait_seconds(1.0);
    co_return a + b;
}
Task<int> throws_later() {
    co_await next_frame();
    throw std::invalid_argument("bad input");
}
Task<void> chain(int& out, std::string& error) {
    out = co_await add_later(2, 3);
    try {
        co_await throws_later();
    } catch (const std::invalid_argument& e) {
        error = e.what();
    }
}
Task<void> wait_flag(bool& flag, int& seen) {
    co_await wait_while([&] { return !flag; });
    ++seen;
}
}  // namespace

TEST_F(EngineTest, TasksReturnValuesAndPassExceptionsToTheAwaiter) {
    int out = 0;
    std::string error;
    auto task = chain(out, error);
    EXPECT_FALSE(task.done());
    frames_until([&] { return task.done(); }, 200);
    EXPECT_TRUE(task.done());
    EXPECT_EQ(out, 5);
    EXPECT_EQ(error, "bad input");
}

TEST_F(EngineTest, WaitWhileIsTestedOncePerFrameAndDroppedTasksRunOn) {
    bool flag = false;
    int seen = 0;
    { auto dropped = wait_flag(flag, seen); }
    frames(3);
    EXPECT_EQ(seen, 0);
    flag = true;
    frames(1);
    EXPECT_EQ(seen, 1);
    { auto unobserved = throws_later(); }
    frames(2);
    EXPECT_TRUE(log->contains(Severity::Error, "std::invalid_argument: bad input"));
}

namespace {
// Notes when the frame holding it is destroyed.
struct Sentinel {
    bool* gone;
    ~Sentinel() { *gone = true; }
};

Task<> waits_for_ever(bool* gone, bool* resumed) {
    Sentinel sentinel{gone};
    co_await wait_while([] { return true; });
    *resumed = true;
}

Task<> waits_on(Task<> inner) { co_await std::move(inner); }
}  // namespace

// What a dropped task still waits for can no longer come once the engine ends: its frame, and
// the frames of the tasks it waits on, are destroyed with the engine (nothing is leaked).
TEST_F(EngineTest, DroppedTasksStillWaitingWhenTheEngineEndsAreDestroyedWithIt) {
    bool outer_gone = false, inner_gone = false, resumed = false;
    { auto dropped = waits_on(waits_for_ever(&inner_gone, &resumed)); }
    { auto alone = waits_for_ever(&outer_gone, &resumed); }
    frames(2);
    EXPECT_FALSE(inner_gone);
    EXPECT_FALSE(outer_gone);
    m_engine.reset();
    EXPECT_TRUE(inner_gone);
    EXPECT_TRUE(outer_gone);
    EXPECT_FALSE(resumed);
}

namespace {
struct Listener : Component {
    std::vector<std::string> got;
    std::thread::id thread;
    void awake() override {
        expose_message("onPing", [this](const std::string& text) {
            got.push_back(text);
            thread = std::this_thread::get_id();
        });
    }
};
}  // namespace

TEST_F(EngineTest, MessagesFromOtherThreadsAreDeliveredOnTheMainThread) {
    auto* listener = scene().create_object("KWTorvaManager")->add_component<Listener>();
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) eng().messages().post({"KWTorvaManager", "onPing", std::to_string(i)});
    });
    poster.join();
    eng().messages().post({"Nobody", "onPing", "lost"});
    frames(1);
    ASSERT_EQ(listener->got.size(), 100u);
    EXPECT_EQ(listener->got.front(), "0");
    EXPECT_EQ(listener->thread, std::this_thread::get_id());
}

// A background thread woken in the middle of the frame's work could take its core.
TEST_F(EngineTest, AFileHandedOverInAFrameIsStoredOnceTheFramesWorkIsDone) {
    testing_support::TempDir dir;
    files::CommitQueue queue(1);
    queue.submit(dir.str() + "/first.bin", {'f'});
    queue.wait_idle();  // its thread now asleep, as between files
    bool stored_in_frame = true;
    const int hook = eng().add_frame_hook([&] {
        queue.submit(dir.str() + "/a.bin", {'a'});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stored_in_frame = files::exists(dir.str() + "/a.bin");
    });
    frames(1);
    eng().remove_frame_hook(hook);
    EXPECT_FALSE(stored_in_frame);
    EXPECT_TRUE(queue.wait_idle_for(10));
    EXPECT_TRUE(files::exists(dir.str() + "/a.bin"));
}

namespace {
struct Holder : Component {
    int speed = 0;
    std::string label;
    Ref<SceneObject> target;
    Ref<Holder> peer;
    void deserialize(const Fields& fields) override {
        fields.get("speed", speed);
        fields.get("label", label);
        target = fields.object("target");
        peer = fields.component<Holder>("peer");
    }
};
}  // namespace

TEST_F(EngineTest, TemplatesBuildTreesWithResolvedReferences) {
    ComponentRegistry::instance().add<Holder>("Holder");
    nlohmann::json tree = {{"name", "Root"},
                           {"components",
                            {{{"type", "Holder"},
                              {"fields",
                               {{"speed", 3},
                                {"label", "x"},
                                {"target", {{"$ref", "A/B"}}},
                                {"peer", {{"$ref", "A"}, {"component", "Holder"}}}}}}}},
                           {"children",
                            {{{"name", "A"},
                              {"position", {1, 2, 3}},
                              {"components", {{{"type", "Holder"}}}},
                              {"children", {{{"name", "B"}, {"active", false}}}}}}}};
    auto* parent = scene().create_object("Parent");
    std::vector<std::string> created;
    scene().add_instantiation_observer([&](SceneObject& o) { created.push_back(o.path()); });
    auto* root = scene().instantiate(tree, parent);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->parent(), parent);
    auto* holder = root->get_component<Holder>();
    EXPECT_EQ(holder->speed, 3);
    EXPECT_EQ(holder->target.get(), root->find("A/B"));
    EXPECT_EQ(holder->peer.get(), root->find("A")->get_component<Holder>());
    EXPECT_EQ(root->find("A")->local_position, (Vec3{1, 2, 3}));
    EXPECT_EQ(created, (std::vector<std::string>{"Parent/Root", "Parent/Root/A", "Parent/Root/A/B"}));
    EXPECT_EQ(scene().find_active("B"), nullptr) << "inactive objects are not found";
    EXPECT_EQ(scene().find_active("A"), root->find("A"));

    struct Case {
        nlohmann::json tree;
    };
    for (const auto& bad :
         {nlohmann::json{{"components", {{{"type", "NoSuchType"}}}}},
          nlohmann::json{{"components", {{{"type", "Holder"}, {"fields", {{"speed", "fast"}}}}}}},
          nlohmann::json{{"components", {{{"type", "Holder"}, {"fields", {{"target", {{"$ref", "nowhere"}}}}}}}}},
          nlohmann::json{{"position", {1, 2}}}}) {
        auto before = scene().roots().size();
        EXPECT_ANY_THROW(scene().instantiate(bad, nullptr)) << bad.dump();
        EXPECT_EQ(scene().roots().size(), before) << "a failed copy leaves nothing behind";
    }
    ComponentRegistry::instance().remove("Holder");
}

TEST_F(EngineTest, SceneLoadKeepsMarkedRootsAndRunsFirstSceneHooksOnce) {
    int hook_runs = 0;
    Scene::add_after_first_scene_hook([&] { ++hook_runs; });
    auto* kept = scene().create_object("KWTorvaManager");
    kept->set_keep_across_scene_loads(true);
    scene().create_object("Temporary");
    scene().load(nlohmann::json{{"objects", {{{"name", "Loaded"}}}}});
    scene().load(nlohmann::json{{"objects", {{{"name", "Second"}}}}});
    frames(1);
    EXPECT_EQ(hook_runs, 1);
    EXPECT_NE(scene().find_active("KWTorvaManager"), nullptr);
    EXPECT_EQ(scene().find_active("Temporary"), nullptr);
    EXPECT_EQ(scene().find_active("Loaded"), nullptr);
    EXPECT_NE(scene().find_active("Second"), nullptr);
}
