#pragma once
// The engine: one main thread, one frame loop. A frame, in order:
//   1. advance the clocks
//   2. deliver the callback messages queued from any thread
//   3. pump HTTP
//   4. resume step sequences and tasks whose wait is over
//   5. run delayed calls that are due
//   6. run start hooks due and the components' per-frame hooks, then the engine's frame hooks
//   7. free what was destroyed during the frame and the worker's finished jobs
// The loop is paced to the application's target frame rate, or unpaced for tests, tools and
// benchmarks. Between paced frames the time left goes to HTTP (HttpClient::run_until): the
// transfers move on until the next frame is due instead of the loop sleeping; a frame whose
// delayed call falls due just after its time begins when the call is due. One Engine exists at
// a time; Engine::current() reaches it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/async/Scheduler.h"
#include "engine/core/Application.h"
#include "engine/core/MessageQueue.h"
#include "engine/http/HttpClient.h"
#include "engine/scene/Scene.h"
#include "engine/time/Clock.h"

namespace engine {

enum class Pacing { Paced, Unpaced };

struct EngineOptions {
    std::shared_ptr<TimeSource> time_source;  // default: the steady clock
    std::unique_ptr<HttpClient> http;         // default: the libcurl client, loaded and made on first use
    Pacing pacing = Pacing::Paced;
};

class Worker;

class Engine {
public:
    explicit Engine(EngineOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    static Engine& current();  // throws NullReferenceError when no engine exists
    static bool exists();

    Clock& clock() { return m_clock; }
    Scene& scene() { return *m_scene; }
    Scheduler& scheduler() { return m_scheduler; }
    MessageQueue& messages() { return m_messages; }
    Application& app() { return m_app; }
    HttpClient& http();
    // The thread for work that must not hold up the frame loop (engine/async/Worker.h).
    Worker& worker();

    // One frame.
    void frame();
    // Runs frames until the application asks to quit or `stop()` returns true (checked after
    // each frame); returns the number of frames run.
    std::uint64_t run(const std::function<bool()>& stop = {});
    // Tests: runs n frames, advancing a ManualTimeSource by `seconds_per_frame` before each.
    void step_frames(int count, double seconds_per_frame = 1.0 / 60.0);

    Pacing pacing() const { return m_pacing; }
    void set_pacing(Pacing pacing) { m_pacing = pacing; }

    // Hooks run at the end of every frame, after the components' per-frame hooks.
    using FrameHook = std::function<void()>;
    int add_frame_hook(FrameHook hook);
    void remove_frame_hook(int id);

    // Observers of delivered callback messages (called before delivery).
    using MessageObserver = std::function<void(const CallbackMessage&)>;
    void add_message_observer(MessageObserver observer);

private:
    void deliver_messages();
    std::chrono::steady_clock::time_point frame_start(std::chrono::steady_clock::time_point next,
                                                      std::chrono::steady_clock::duration period);
    std::shared_ptr<TimeSource> m_time_source;
    Clock m_clock;
    Scheduler m_scheduler;
    MessageQueue m_messages;
    Application m_app;
    std::unique_ptr<HttpClient> m_http;
    std::unique_ptr<Scene> m_scene;
    std::unique_ptr<Worker> m_worker;
    Pacing m_pacing;
    bool m_in_paced_run = false;  // the frame is run by the paced loop: run_until follows it
    struct Hook {
        int id;
        FrameHook hook;
    };
    std::vector<Hook> m_hooks;
    int m_next_hook = 1;
    std::vector<MessageObserver> m_message_observers;
};

// Shorthands for the running engine.
inline HttpClient& http() { return Engine::current().http(); }
inline Application& app() { return Engine::current().app(); }

}  // namespace engine
