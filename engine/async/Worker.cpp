/*
 * Runs jobs one after another on a single thread. The main thread keeps them alive in one list and
 * passes raw pointers through a locked queue; each job's done flag tells it when the job can be
 * released.
 */
#include "engine/async/Worker.h"

#include <algorithm>

#include "engine/core/Engine.h"

namespace engine {

Worker::~Worker() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_waiting.clear();
    }
    for (auto& job : m_jobs) job->request_stop();
    m_wake.notify_all();
    // Must finish before m_jobs is destroyed, because the thread may still be inside a job it
    // knows only by raw pointer.
    if (m_thread.joinable()) m_thread.join();
}

void Worker::start(std::shared_ptr<Job> job) {
    m_jobs.push_back(job);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiting.push_back(job.get());
    }
    if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
    m_wake.notify_one();
}

void Worker::collect_finished() {
    std::erase_if(m_jobs, [](const std::shared_ptr<Job>& job) { return job->done(); });
}

void Worker::run() {
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
            if (m_stopping) return;
            job = m_waiting.front();
            m_waiting.pop_front();
        }
        job->run();
        // The thread's last touch of the job: once done() reads true, collect_finished may free
        // it. The release store also makes what run() wrote visible to that reader.
        job->m_done.store(true, std::memory_order_release);
    }
}

Worker& worker() { return Engine::current().worker(); }

}  // namespace engine
