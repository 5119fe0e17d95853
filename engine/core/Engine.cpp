#include "engine/core/Engine.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/async/FrameWakes.h"
#include "engine/async/Task.h"
#include "engine/async/ThreadTiming.h"
#include "engine/async/Worker.h"
#include "engine/core/Errors.h"
#include "engine/http/LoadingHttpClient.h"
#include "engine/log/Log.h"

namespace engine {

namespace {
// Read from host threads too (callback messages): published with release, read with acquire,
// so a thread that sees the engine also sees it fully built.
std::atomic<Engine*> g_engine{nullptr};
}  // namespace

Engine::Engine(EngineOptions options)
    : m_time_source(options.time_source ? options.time_source : std::make_shared<SteadyTimeSource>()),
      m_clock(m_time_source),
      m_scheduler(m_clock),
      m_http(std::move(options.http)),
      m_scene(std::make_unique<Scene>()),
      m_pacing(options.pacing) {
    if (g_engine.load(std::memory_order_acquire)) throw std::logic_error("an engine is already running");
    g_engine.store(this, std::memory_order_release);
}

Engine::~Engine() {
    m_scene.reset();                   // components and their step sequences go first
    detail::destroy_detached_tasks();  // then the dropped tasks nothing will resume now
    m_worker.reset();                  // then the work they started (stopped by now) and what it holds
    m_http.reset();
    Engine* self = this;
    g_engine.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

Engine& Engine::current() {
    Engine* engine = g_engine.load(std::memory_order_acquire);
    if (!engine) throw NullReferenceError("no engine is running");
    return *engine;
}

bool Engine::exists() { return g_engine.load(std::memory_order_acquire) != nullptr; }

Worker& Engine::worker() {
    if (!m_worker) m_worker = std::make_unique<Worker>();
    return *m_worker;
}

HttpClient& Engine::http() {
    if (!m_http) {
        CurlHttpOptions options;
        options.time_source = m_time_source;  // the stall watchdog runs on the engine's clock
        // The libcurl client's library, loaded now unless the program linked it already.
        m_http = load_curl_http_client(std::move(options));
    }
    return *m_http;
}

void Engine::deliver_messages() {
    for (auto& message : m_messages.take_all()) {
        for (auto& observer : m_message_observers) run_guarded("", [&] { observer(message); });
        run_guarded("", [&] {
            SceneObject* target = m_scene->find_active(message.object);
            if (!target) {
                Log::warning("callback message " + message.name + ": no active object named " + message.object);
                return;
            }
            bool delivered = false;
            for (auto* component : target->components()) {
                if (!component->is_active_and_enabled() && !component->is_alive()) continue;
                delivered = component->deliver_message(message.name, message.text) || delivered;
            }
            if (!delivered)
                Log::warning("callback message " + message.name + ": " + message.object + " has no receiver");
        });
    }
}

void Engine::frame() {
    // The background threads that the frame's work wakes start once that work is done.
    const FrameWakes::Scope held_wakes;
    m_clock.begin_frame();
    // What the frame's game code sends starts in one step once it has run, not one each.
    HttpClient* const held = m_http.get();
    if (held) held->hold_starts();
    deliver_messages();
    if (m_http) run_guarded("http", [&] { m_http->pump(); });
    m_scheduler.resume_due();
    m_scheduler.run_due_calls();
    m_scene->update_components();
    // In the paced loop they start once the frame is over, in the time it gives the transfers.
    const auto when = m_in_paced_run ? HttpClient::HeldStart::InRunUntil : HttpClient::HeldStart::Now;
    if (held) run_guarded("http", [&] { held->release_starts(when); });
    for (std::size_t i = 0; i < m_hooks.size(); ++i) {
        auto hook = m_hooks[i].hook;  // a hook may add or remove hooks
        run_guarded("", hook);
    }
    m_scene->collect_destroyed();
    if (m_worker) m_worker->collect_finished();
}

std::uint64_t Engine::run(const std::function<bool()>& stop) {
    using clock = std::chrono::steady_clock;
    std::uint64_t frames = 0;
    if (m_pacing == Pacing::Paced) {
        // A paced frame that wakes at its time must not wait behind a worker's slice.
        thread_local const bool asked = request_time_slice(kShortTimeSlice);
        (void)asked;
    }
    auto next = clock::now();
    while (!m_app.quit_requested()) {
        m_in_paced_run = m_pacing == Pacing::Paced && m_app.target_frame_rate() > 0;
        frame();
        m_in_paced_run = false;
        ++frames;
        if (m_app.quit_requested() || (stop && stop())) break;
        if (m_pacing == Pacing::Paced && m_app.target_frame_rate() > 0) {
            const auto period = std::chrono::duration_cast<clock::duration>(
                std::chrono::duration<double>(1.0 / m_app.target_frame_rate()));
            next += period;
            auto now = clock::now();
            if (next > now) {
                // The rest of the frame goes to the transfers: they move on while we wait, and
                // what ends now is delivered by the next frame's pump.
                const auto start = frame_start(next, period);
                if (m_http && m_http->in_flight() > 0) m_http->run_until(start);
                else std::this_thread::sleep_until(start);
            } else {
                next = now;  // we fell behind: do not try to catch up with a burst
            }
        } else if (m_http && m_http->in_flight() > 0 && m_scheduler.pending_call_count() == 0) {
            m_http->wait(0.002);
        }
    }
    return frames;
}

std::chrono::steady_clock::time_point Engine::frame_start(std::chrono::steady_clock::time_point next,
                                                          std::chrono::steady_clock::duration period) {
    // A delay measured from one frame's start ends on a later frame's start, give or take how
    // late each woke: a call that falls due just after the frame would wait a whole frame more
    // about half the time. Such a frame begins when the call is due instead, a little late.
    const auto due = m_scheduler.next_call_due_real();
    if (!due) return next;
    // The clock read first: the time point comes out late rather than early, by a little more
    // than the rounding of the seconds.
    const double real_now = m_clock.real_time_since_startup();
    const auto at =
        std::chrono::steady_clock::now() + std::chrono::microseconds(10) +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*due - real_now));
    return at > next && at <= next + period / 2 ? at : next;
}

void Engine::step_frames(int count, double seconds_per_frame) {
    auto* manual = dynamic_cast<ManualTimeSource*>(m_time_source.get());
    for (int i = 0; i < count; ++i) {
        if (manual) manual->advance(seconds_per_frame);
        frame();
    }
}

int Engine::add_frame_hook(FrameHook hook) {
    m_hooks.push_back({m_next_hook, std::move(hook)});
    return m_next_hook++;
}

void Engine::remove_frame_hook(int id) {
    std::erase_if(m_hooks, [id](const Hook& h) { return h.id == id; });
}

void Engine::add_message_observer(MessageObserver observer) { m_message_observers.push_back(std::move(observer)); }

}  // namespace engine
