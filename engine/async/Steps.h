#pragma once
// Steps: the one step-sequence type (a C++20 coroutine) of the code base.
//  - Started on a component with Component::start_steps: the first part runs at once, inside
//    that call, on the main thread.
//  - Afterwards it is resumed on the main thread once per frame when what it awaits is ready:
//    co_await next_frame(), wait_seconds(s) (game time), wait_real_seconds(s), wait_while(f),
//    wait_until(f), an HttpRequest (engine/http), or another Steps (runs it to its end inline).
//  - It is stopped (its frame destroyed, nothing more runs) when its component is destroyed.
//  - An exception escaping it is written to the engine log at error severity and ends it.
#include <coroutine>
#include <exception>
#include <memory>
#include <utility>

#include "engine/async/Scheduler.h"

namespace engine {

class Steps {
public:
    struct promise_type {
        std::weak_ptr<void> m_life;              // owned by the component running the root
        std::coroutine_handle<> m_continuation;  // parent sequence, when awaited
        std::exception_ptr m_error;
        bool m_root = false;

        Steps get_return_object() { return Steps(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                auto next = h.promise().m_continuation;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        FinalAwaiter final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception();
        std::weak_ptr<void> life() const { return m_life; }
    };

    using Handle = std::coroutine_handle<promise_type>;

    Steps() = default;
    Steps(Steps&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    Steps& operator=(Steps&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    ~Steps() { reset(); }

    bool valid() const { return bool(m_handle); }
    bool done() const { return !m_handle || m_handle.done(); }

    // Awaiting a Steps inside another runs it to its end, then continues the awaiting one.
    bool await_ready() const { return !m_handle || m_handle.done(); }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> parent) {
        m_handle.promise().m_life = parent.promise().m_life;
        m_handle.promise().m_continuation = parent;
        return m_handle;
    }
    void await_resume();

    Handle release() { return std::exchange(m_handle, nullptr); }

private:
    explicit Steps(Handle handle) : m_handle(handle) {}
    void reset() {
        if (m_handle) m_handle.destroy();
        m_handle = nullptr;
    }
    Handle m_handle;
};

}  // namespace engine
