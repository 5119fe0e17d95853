/*
 * Keeps two lists, coroutines waiting on a condition and delayed calls, and works through each
 * when resume_due or run_due_calls is called. The wait functions at the end only build conditions;
 * awaiting one passes it to suspend on the current scheduler. Both passes move their list out
 * first and append what was registered meanwhile behind what they kept, so registration order
 * holds from frame to frame.
 */
#include "engine/async/Scheduler.h"

#include "engine/core/Errors.h"
#include "engine/log/Log.h"
#include "engine/time/Clock.h"

namespace engine {

namespace {
Scheduler* g_current = nullptr;
}

Scheduler::Scheduler(Clock& clock) : m_clock(clock) { g_current = this; }

Scheduler::~Scheduler() {
    // A scheduler constructed later may have taken the place, and it must stay current.
    if (g_current == this) g_current = nullptr;
}

Scheduler& Scheduler::current() {
    if (!g_current) throw NullReferenceError("no engine is running: nothing can wait or be scheduled");
    return *g_current;
}

void Scheduler::suspend(std::coroutine_handle<> handle, std::function<bool()> ready, std::weak_ptr<void> alive) {
    m_thread.check();
    m_waiters.push_back({handle, std::move(ready), std::move(alive), true, m_clock.frame_count()});
}

void Scheduler::call_later_game(double seconds, std::function<void()> call) {
    m_thread.check();
    // The false marks a call without an owner: its empty weak_ptr also reads as expired and would
    // otherwise get it dropped.
    m_calls.push_back({false, m_clock.game_time() + seconds, std::move(call), {}, false, m_call_order++});
}

void Scheduler::call_later_game(double seconds, std::function<void()> call, std::weak_ptr<void> alive) {
    m_thread.check();
    m_calls.push_back({false, m_clock.game_time() + seconds, std::move(call), std::move(alive), true, m_call_order++});
}

void Scheduler::call_later_real(double seconds, std::function<void()> call) {
    m_thread.check();
    m_calls.push_back({true, m_clock.real_time_at_frame() + seconds, std::move(call), {}, false, m_call_order++});
}

void Scheduler::call_later_real(double seconds, std::function<void()> call, std::weak_ptr<void> alive) {
    m_thread.check();
    m_calls.push_back(
        {true, m_clock.real_time_at_frame() + seconds, std::move(call), std::move(alive), true, m_call_order++});
}

void Scheduler::resume_due() {
    m_thread.check();
    const auto frame = m_clock.frame_count();
    // A resumed coroutine may call suspend, which grows m_waiters and would invalidate this loop
    // if it ran over the member itself.
    auto pending = std::move(m_waiters);
    m_waiters.clear();
    std::vector<Waiter> kept;
    for (auto& waiter : pending) {
        if (waiter.alive.expired()) continue;  // its sequence was stopped
        // A waiter registered in frame 7 is first tested in frame 8, even if its condition already
        // holds.
        if (waiter.frame >= frame) {
            kept.push_back(std::move(waiter));
            continue;
        }
        bool ready = false;
        try {
            ready = waiter.ready();
        } catch (...) {
            Log::error("wait condition failed: " + describe_current_exception());
            ready = true;  // let the coroutine go on rather than hang for ever
        }
        if (ready) waiter.handle.resume();
        else kept.push_back(std::move(waiter));
    }
    // Waiters kept from before come ahead of those registered while resuming.
    kept.insert(kept.end(), std::make_move_iterator(m_waiters.begin()), std::make_move_iterator(m_waiters.end()));
    m_waiters = std::move(kept);
}

std::optional<double> Scheduler::next_call_due_real() const {
    std::optional<double> first;
    const double scale = m_clock.time_scale();
    for (const auto& call : m_calls) {
        if (call.has_owner && call.alive.expired()) continue;
        double due = call.due;
        if (!call.real_time) {
            if (scale <= 0) continue;
            // At scale 0.5, a call 2 game seconds ahead counts as due 4 real seconds after the
            // frame's time. Scale 0 was skipped above, so nothing divides by it.
            due = m_clock.real_time_at_frame() + (call.due - m_clock.game_time()) / scale;
        }
        if (!first || due < *first) first = due;
    }
    return first;
}

void Scheduler::run_due_calls() {
    m_thread.check();
    auto pending = std::move(m_calls);
    m_calls.clear();
    std::vector<Call> kept;
    // Due calls run in the order they were registered, not by due time.
    for (auto& call : pending) {
        if (call.has_owner && call.alive.expired()) continue;
        const double now = call.real_time ? m_clock.real_time_at_frame() : m_clock.game_time();
        // The small tolerance keeps rounding in the summed times from putting a call off by
        // another frame.
        if (now + 1e-9 < call.due) {
            kept.push_back(std::move(call));
            continue;
        }
        run_guarded("", call.call);
    }
    kept.insert(kept.end(), std::make_move_iterator(m_calls.begin()), std::make_move_iterator(m_calls.end()));
    m_calls = std::move(kept);
}

detail::WaitCondition next_frame() {
    // The condition holds at once; the delay comes from resume_due, which skips waiters registered
    // in the current frame.
    return {[] { return true; }};
}

detail::WaitCondition wait_seconds(double seconds) {
    auto& clock = Scheduler::current().clock();
    // The due time is fixed when this function is called, not when its result is awaited.
    const double due = clock.game_time() + seconds;
    return {[&clock, due] { return clock.game_time() + 1e-9 >= due; }};
}

detail::WaitCondition wait_real_seconds(double seconds) {
    auto& clock = Scheduler::current().clock();
    const double due = clock.real_time_at_frame() + seconds;
    return {[&clock, due] { return clock.real_time_at_frame() + 1e-9 >= due; }};
}

detail::WaitCondition wait_while(std::function<bool()> condition) {
    return {[condition = std::move(condition)] { return !condition(); }};
}

detail::WaitCondition wait_until(std::function<bool()> condition) { return {std::move(condition)}; }

}  // namespace engine
