#pragma once
// Task<T>: the one awaitable task type of the code base (a C++20 coroutine).
//  - Starts at once when called and runs on the caller's (main) thread up to its first wait.
//  - Waits with co_await on another Task, next_frame(), wait_seconds(s) (game time),
//    wait_real_seconds(s), wait_while(f), wait_until(f) or an HttpRequest; every wait but a
//    finished Task resumes on the main thread during a later frame's resume phase.
//  - Its result (or exception) reaches whoever awaits it; result() reads it afterwards.
//  - Dropping the Task object does not cancel it: the work runs on, and an exception nobody
//    awaited is written to the engine log at error severity. Tasks cannot be cancelled; a
//    dropped task still waiting when its engine ends is destroyed with it, unresumed.
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "engine/async/Scheduler.h"

namespace engine {

namespace detail {
void log_unobserved_task_error(std::exception_ptr error);
// Dropped tasks not yet finished (main thread only): they free themselves when they finish,
// and the engine destroys those left when it ends, since nothing will resume them then.
void add_detached_task(std::coroutine_handle<> task);
void remove_detached_task(std::coroutine_handle<> task);
void destroy_detached_tasks();

struct TaskPromiseBase {
    std::shared_ptr<bool> m_token = std::make_shared<bool>(true);
    std::coroutine_handle<> m_continuation;
    std::exception_ptr m_error;
    bool m_detached = false;
    bool m_awaited = false;

    std::suspend_never initial_suspend() noexcept { return {}; }
    void unhandled_exception() { m_error = std::current_exception(); }
    std::weak_ptr<void> life() const { return m_token; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            auto& p = h.promise();
            if (p.m_continuation) return p.m_continuation;
            if (p.m_detached) {
                if (p.m_error && !p.m_awaited) log_unobserved_task_error(p.m_error);
                remove_detached_task(h);
                h.destroy();
            }
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
};

// What a task hands back: a value, or nothing. The one Task template below takes its promise
// from here, so the two kinds differ only in these few lines.
template <class T>
struct TaskResult : TaskPromiseBase {
    std::optional<T> m_value;
    template <class U>
    void return_value(U&& value) {
        m_value.emplace(std::forward<U>(value));
    }
};

template <>
struct TaskResult<void> : TaskPromiseBase {
    void return_void() {}
};
}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::TaskResult<T> {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    Task(Task&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            drop();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    ~Task() { drop(); }

    bool valid() const { return bool(m_handle); }
    bool done() const { return m_handle && m_handle.done(); }
    // The result of a finished task; rethrows its exception. Throws std::logic_error when the
    // task has not finished.
    std::add_lvalue_reference_t<T> result() {
        if (!done()) throw std::logic_error("Task::result: the task has not finished");
        auto& p = m_handle.promise();
        p.m_awaited = true;
        if (p.m_error) std::rethrow_exception(p.m_error);
        if constexpr (!std::is_void_v<T>) return *p.m_value;
    }

    bool await_ready() const { return !m_handle || m_handle.done(); }
    void await_suspend(std::coroutine_handle<> awaiting) { m_handle.promise().m_continuation = awaiting; }
    // Awaiting an empty Task is an error when a value is expected, and nothing for Task<void>.
    T await_resume() {
        if (!m_handle) {
            if constexpr (std::is_void_v<T>) return;
            else throw std::logic_error("awaiting an empty Task");
        }
        auto& p = m_handle.promise();
        p.m_awaited = true;
        if (p.m_error) std::rethrow_exception(p.m_error);
        if constexpr (!std::is_void_v<T>) return std::move(*p.m_value);
    }

private:
    explicit Task(Handle handle) : m_handle(handle) {}
    void drop() {
        if (!m_handle) return;
        if (m_handle.done()) {
            auto& p = m_handle.promise();
            if (p.m_error && !p.m_awaited) detail::log_unobserved_task_error(p.m_error);
            m_handle.destroy();
        } else {
            // Whoever awaited it is gone with this object: never resume it.
            m_handle.promise().m_detached = true;
            m_handle.promise().m_continuation = nullptr;
            detail::add_detached_task(m_handle);
        }
        m_handle = nullptr;
    }
    Handle m_handle;
};

}  // namespace engine
