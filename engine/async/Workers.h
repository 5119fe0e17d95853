#pragma once
// A few threads shared by background file work (writing, hashing and syncing downloads), and
// lanes that run their jobs one at a time, in the order posted, on those threads. Posting never
// blocks, so the main thread can hand work over without waiting; a job must never wait on the
// main thread. When the process ends, the jobs still queued are dropped.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

class Workers {
public:
    explicit Workers(std::size_t threads);
    // Lets the running jobs finish, drops the queued ones and joins the threads.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    void post(std::function<void()> job);
    // Runs `job` once `delay` has passed (or drops it with the queue).
    void post_after(std::chrono::steady_clock::duration delay, std::function<void()> job);

    // Four threads, made on first use and ended with the process.
    static Workers& shared();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<std::function<void()>> m_jobs;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_timed;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// Jobs that run in order, one at a time, on a Workers pool.
class Lane : public std::enable_shared_from_this<Lane> {
public:
    static std::shared_ptr<Lane> make(Workers& workers = Workers::shared());
    void post(std::function<void()> job);

private:
    explicit Lane(Workers& workers) : m_workers(workers) {}
    void drain();

    Workers& m_workers;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_jobs;
    bool m_scheduled = false;
};

}  // namespace engine
