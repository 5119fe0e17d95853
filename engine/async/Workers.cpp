/*
 * Runs posted jobs on a fixed set of threads that share one queue and one map of delayed jobs
 * ordered by due time, both under one mutex. A free thread moves due jobs into the queue, takes
 * the front one and runs it with the mutex released. A lane has its own queue and mutex, and keeps
 * its order by having at most one drain job in the pool at a time.
 */
#include "engine/async/Workers.h"

#include "engine/async/ThreadTiming.h"
#include "engine/core/Errors.h"
#include "engine/log/Log.h"

namespace engine {

Workers::Workers(std::size_t threads) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) m_threads.emplace_back([this] { run(); });
}

Workers::~Workers() {
    // Declared outside the locked block so that the dropped jobs' captures are destroyed after the
    // mutex is released. A capture's destructor that posts again would otherwise lock the mutex
    // its own thread already holds.
    std::deque<std::function<void()>> dropped;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped_timed;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_jobs);
        dropped_timed.swap(m_timed);
    }
    m_work.notify_all();
    for (auto& thread : m_threads) thread.join();
}

void Workers::post(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_work.notify_one();
}

void Workers::post_after(std::chrono::steady_clock::duration delay, std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        m_timed.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
    }
    // Every thread may be waiting for an earlier time, or for nothing.
    m_work.notify_all();
}

Workers& Workers::shared() {
    static Workers workers(4);
    return workers;
}

void Workers::run() {
    become_background_thread();
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stopping) return;
        const auto now = std::chrono::steady_clock::now();
        while (!m_timed.empty() && m_timed.begin()->first <= now) {
            m_jobs.push_back(std::move(m_timed.begin()->second));
            m_timed.erase(m_timed.begin());
        }
        if (m_jobs.empty()) {
            if (m_timed.empty()) {
                m_work.wait(lock);
            } else {
                // A copy: another thread may take that job while this one waits.
                const auto due = m_timed.begin()->first;
                m_work.wait_until(lock, due);
            }
            // A wake proves nothing: it may be spurious, another thread may have taken the job, or
            // the pool may be stopping. Everything is checked again from the top.
            continue;
        }
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job reports its own failures; one that escapes is a fault, not a reason to stop.
            Log::error("background job: " + describe_current_exception());
        }
        job = nullptr;  // its captures go before the lock is taken again
        lock.lock();
    }
}

std::shared_ptr<Lane> Lane::make(Workers& workers) { return std::shared_ptr<Lane>(new Lane(workers)); }

void Lane::post(std::function<void()> job) {
    bool schedule = false;
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        // The exchange returns the old flag: a first post finds false and schedules a drain, a
        // second finds true and only queues. drain() clears the flag under the same lock that
        // shows it an empty queue, so no job is stranded between the two.
        schedule = !std::exchange(m_scheduled, true);
    }
    // The captured pointer keeps the lane alive until its queue is drained, even if its owner lets
    // go of it sooner.
    if (schedule) m_workers.post([self = shared_from_this()] { self->drain(); });
}

void Lane::drain() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(m_mutex);
            if (m_jobs.empty()) {
                m_scheduled = false;
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        try {
            job();
        } catch (...) {
            Log::error("background job: " + describe_current_exception());
        }
    }
}

}  // namespace engine
