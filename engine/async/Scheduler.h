#pragma once
// The main thread's scheduler: suspended coroutines waiting on a condition, and delayed calls.
// Each frame (after HTTP has been pumped) every waiter registered before this frame's resume
// phase whose condition now holds is resumed, in registration order; then the delayed calls
// that are due run. Waiters registered while resuming wait at least until the next frame.
// A waiter on a completion (an HTTP request) may also be resumed between frames, as soon as
// the paced loop has delivered that completion: what follows an answer is not held up for the
// rest of the frame. A completion is still never delivered inside the call that sent it.
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace engine {

class Clock;

class Scheduler {
public:
    explicit Scheduler(Clock& clock);
    ~Scheduler();

    // Resumes `handle` once `ready()` returns true, tested once per frame. When `alive` expires
    // (its owner was stopped or destroyed) the waiter is dropped without being resumed.
    void suspend(std::coroutine_handle<> handle, std::function<bool()> ready, std::weak_ptr<void> alive,
                 bool between_frames = false);

    // Calls `call` once `seconds` of game time (scaled) or real time have passed. A call with
    // an expired `alive` token is dropped.
    void call_later_game(double seconds, std::function<void()> call);
    void call_later_game(double seconds, std::function<void()> call, std::weak_ptr<void> alive);
    void call_later_real(double seconds, std::function<void()> call);
    void call_later_real(double seconds, std::function<void()> call, std::weak_ptr<void> alive);

    void resume_due();
    void run_due_calls();
    // Between frames: resumes the waiters on completions whose condition now holds (those
    // registered meanwhile included); true when one was resumed.
    bool resume_completions();
    std::size_t completion_waiter_count() const;

    // Set by the engine while it delivers completions between frames: delays started then are
    // counted from that moment, not from the start of the frame that has already run.
    void set_between_frames(bool between) { m_between_frames = between; }
    bool between_frames() const { return m_between_frames; }
    // The real and the game time delays are counted from: the frame's, or now between frames.
    double real_now() const;
    double game_now() const;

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
        bool between_frames;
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
    std::vector<Waiter> m_waiters;
    std::vector<Call> m_calls;
    std::uint64_t m_call_order = 0;
    bool m_between_frames = false;
};

// Awaitables usable in step sequences and tasks.
// Note: GCC 12 destroys a lambda temporary twice when it is converted inside a co_await
// operand. Lambdas that capture only references are harmless; for captures by value, name the
// callable first:  std::function<bool()> busy = [p] {...};  co_await wait_while(std::move(busy));
namespace detail {
struct WaitCondition {
    std::function<bool()> ready;
    // Waits for a completion the paced loop may deliver between frames (see above).
    bool between_frames = false;
    bool await_ready() const { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> handle) {
        Scheduler::current().suspend(handle, std::move(ready), handle.promise().life(), between_frames);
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
