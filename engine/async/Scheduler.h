#pragma once
// The main thread's scheduler: suspended coroutines waiting on a condition, and delayed calls.
// Each frame (after HTTP has been pumped) every waiter registered before this frame's resume
// phase whose condition now holds is resumed, in registration order; then the delayed calls
// that are due run. Waiters registered while resuming wait at least until the next frame.
// Main thread only (checked in debug builds): another thread posts a callback message instead.
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/ThreadCheck.h"

namespace engine {

class Clock;

class Scheduler {
public:
    explicit Scheduler(Clock& clock);
    ~Scheduler();

    // Resumes `handle` once `ready()` returns true, tested once per frame. When `alive` expires
    // (its owner was stopped or destroyed) the waiter is dropped without being resumed.
    void suspend(std::coroutine_handle<> handle, std::function<bool()> ready, std::weak_ptr<void> alive);

    // Calls `call` once `seconds` of game time (scaled) or real time have passed. A call with
    // an expired `alive` token is dropped.
    void call_later_game(double seconds, std::function<void()> call);
    void call_later_game(double seconds, std::function<void()> call, std::weak_ptr<void> alive);
    void call_later_real(double seconds, std::function<void()> call);
    void call_later_real(double seconds, std::function<void()> call, std::weak_ptr<void> alive);

    void resume_due();
    void run_due_calls();

    // The real time (the clock's) at which the first delayed call falls due, as far as the
    // last frame's clocks tell; a game-time call counts at the current time scale, none at 0.
    std::optional<double> next_call_due_real() const;

    std::size_t waiting_count() const { return m_waiters.size(); }
    std::size_t pending_call_count() const { return m_calls.size(); }
    Clock& clock() { return m_clock; }

    // The scheduler of the engine running on this thread.
    static Scheduler& current();

private:
    struct Waiter {
        std::coroutine_handle<> handle;
        std::function<bool()> ready;
        std::weak_ptr<void> alive;
        bool has_owner;
        std::uint64_t frame;
    };
    struct Call {
        bool real_time;
        double due;
        std::function<void()> call;
        std::weak_ptr<void> alive;
        bool has_owner;
        std::uint64_t order;
    };
    Clock& m_clock;
    ThreadCheck m_thread{"Scheduler"};
    std::vector<Waiter> m_waiters;
    std::vector<Call> m_calls;
    std::uint64_t m_call_order = 0;
};

// Awaitables usable in step sequences and tasks.
// Note: GCC 12 destroys a lambda temporary twice when it is converted inside a co_await
// operand. Lambdas that capture only references are harmless; for captures by value, name the
// callable first:  std::function<bool()> busy = [p] {...};  co_await wait_while(std::move(busy));
namespace detail {
struct WaitCondition {
    std::function<bool()> ready;
    bool await_ready() const { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> handle) {
        Scheduler::current().suspend(handle, std::move(ready), handle.promise().life());
    }
    void await_resume() const {}
};
}  // namespace detail

// Resumes in the next frame.
detail::WaitCondition next_frame();
// Resumes once `seconds` of game time have passed (never while the time scale is 0).
detail::WaitCondition wait_seconds(double seconds);
// Resumes once `seconds` of real time have passed.
detail::WaitCondition wait_real_seconds(double seconds);
// Resumes at the first per-frame test at which `condition` is false.
detail::WaitCondition wait_while(std::function<bool()> condition);
// Resumes at the first per-frame test at which `condition` is true.
detail::WaitCondition wait_until(std::function<bool()> condition);

}  // namespace engine
