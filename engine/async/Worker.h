#pragma once
// Work that would hold up the frame loop (hashing files, reading and comparing long lists) runs
// on the engine's worker thread, and a step sequence awaits it on the main thread:
//     std::function<Outcome(const std::atomic<bool>&)> work = [inputs = std::move(inputs)](const auto& stop) {...};
//     Outcome outcome = co_await engine::on_worker(std::move(work));
// The sequence resumes on the main thread in a frame after the one that started the work, once
// the work has returned; an exception the work throws is rethrown there. Jobs run one at a time,
// in the order they were started.
// The work must not touch scene objects, components or anything the main thread writes while
// it runs. What it captures is destroyed on the main thread, never on the worker, so it may keep
// its owner alive. Its `stop` flag is raised when the awaiting sequence is destroyed and when the
// engine shuts down, which then waits for the work in hand: long work looks at it between pieces.
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/async/Scheduler.h"

namespace engine {

class Worker {
public:
    class Job {
    public:
        virtual ~Job() = default;
        virtual void run() = 0;
        bool done() const { return m_done.load(std::memory_order_acquire); }
        void request_stop() { m_stop.store(true, std::memory_order_relaxed); }

    protected:
        std::atomic<bool> m_stop{false};

    private:
        friend class Worker;
        std::atomic<bool> m_done{false};
    };

    Worker() = default;
    // Raises every job's stop flag, waits for the one in hand and drops the others unrun.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Main thread: queues the job (the thread starts with the first one).
    void start(std::shared_ptr<Job> job);
    // Main thread, once per frame: lets go of the finished jobs.
    void collect_finished();
    // Jobs started and not yet let go of.
    std::size_t job_count() const { return m_jobs.size(); }

private:
    void run();

    std::vector<std::shared_ptr<Job>> m_jobs;  // main thread only: every job until it is let go of
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job*> m_waiting;  // kept alive by m_jobs
    bool m_stopping = false;
    std::thread m_thread;
};

// The running engine's worker.
Worker& worker();

namespace detail {

template <class Result>
class WorkerCall final : public Worker::Job {
public:
    explicit WorkerCall(std::function<Result(const std::atomic<bool>&)> work) : m_work(std::move(work)) {}
    void run() override {
        try {
            m_result.emplace(m_work(m_stop));
        } catch (...) {
            m_error = std::current_exception();
        }
    }
    Result take() {
        if (m_error) std::rethrow_exception(m_error);
        return std::move(*m_result);
    }

private:
    std::function<Result(const std::atomic<bool>&)> m_work;
    std::optional<Result> m_result;
    std::exception_ptr m_error;
};

template <class Result>
class OnWorker {
public:
    explicit OnWorker(std::function<Result(const std::atomic<bool>&)> work)
        : m_call(std::make_shared<WorkerCall<Result>>(std::move(work))) {}
    OnWorker(OnWorker&& other) noexcept : m_call(std::move(other.m_call)) {}
    OnWorker& operator=(OnWorker&&) = delete;
    // A sequence destroyed while it waits stops its work.
    ~OnWorker() {
        if (m_call && !m_call->done()) m_call->request_stop();
    }

    bool await_ready() const { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> handle) {
        worker().start(m_call);
        std::shared_ptr<WorkerCall<Result>> call = m_call;
        Scheduler::current().suspend(
            handle, [call] { return call->done(); }, handle.promise().life());
    }
    Result await_resume() { return m_call->take(); }

private:
    std::shared_ptr<WorkerCall<Result>> m_call;
};

}  // namespace detail

template <class Result>
detail::OnWorker<Result> on_worker(std::function<Result(const std::atomic<bool>&)> work) {
    return detail::OnWorker<Result>(std::move(work));
}

}  // namespace engine
