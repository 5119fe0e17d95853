#include "engine/fs/CommitQueue.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <sys/stat.h>

#include "engine/async/FrameWakes.h"
#include "engine/async/ThreadTiming.h"
#include "engine/core/Errors.h"

namespace engine::files {

namespace {

// Batches of at least this many files are made durable by syncing their file system.
constexpr std::size_t kTogetherFrom = 4;

// One folder of each file system among `folders`.
std::vector<std::string> one_folder_per_device(const std::set<std::string>& folders) {
    std::set<dev_t> seen;
    std::vector<std::string> out;
    for (const auto& folder : folders) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || seen.insert(info.st_dev).second) out.push_back(folder);
    }
    return out;
}

}  // namespace

CommitQueue::CommitQueue(std::size_t threads, std::size_t max_waiting, std::size_t max_waiting_bytes,
                         AfterFailure after_failure)
    : m_lanes(std::max<std::size_t>(threads, 1)),
      m_max_waiting(std::max<std::size_t>(max_waiting, 1)),
      m_max_waiting_bytes(max_waiting_bytes),
      m_after_failure(after_failure) {
    for (auto& lane : m_lanes) lane.thread = std::thread([this, &lane] { run(lane); });
}

CommitQueue::~CommitQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    for (auto& lane : m_lanes) lane.work->notify_all();
    for (auto& lane : m_lanes) lane.thread.join();
}

void CommitQueue::submit(StagedFile file) {
    if (!file.open()) throw IoError("cannot store " + file.target() + ": the staged file is closed");
    Job job;
    job.target = file.target();
    job.size = static_cast<std::size_t>(file.size());
    job.file = std::move(file);
    enqueue(std::move(job));
}

void CommitQueue::submit(std::string target, std::vector<std::uint8_t> bytes) {
    if (target.empty()) throw IoError("cannot write a file with an empty path");
    Job job;
    job.target = std::move(target);
    job.bytes = std::move(bytes);
    job.size = job.bytes.size();
    enqueue(std::move(job));
}

void CommitQueue::enqueue(Job job) {
    // One lane per target keeps two versions of the same file in order.
    Lane& lane = m_lanes[std::hash<std::string>{}(job.target) % m_lanes.size()];
    const std::size_t size = job.size;
    std::unique_lock lock(m_mutex);
    // A lane with jobs still queued was woken for them and has not taken them yet.
    const bool asleep = lane.jobs.empty();
    lane.jobs.push_back(std::move(job));
    ++m_unfinished;
    m_waiting_bytes += size;
    lock.unlock();
    // Handed over during a frame, the file wakes its lane once the frame's work is done.
    if (asleep) FrameWakes::notify_one(lane.work);
}

bool CommitQueue::has_room() const {
    std::lock_guard lock(m_mutex);
    return m_unfinished < m_max_waiting && m_waiting_bytes < m_max_waiting_bytes;
}

bool CommitQueue::idle() const {
    std::lock_guard lock(m_mutex);
    return m_unfinished == 0;
}

void CommitQueue::wait_idle() {
    FrameWakes::flush();
    std::unique_lock lock(m_mutex);
    m_progress.wait(lock, [this] { return m_unfinished == 0; });
}

bool CommitQueue::wait_idle_for(double seconds) {
    FrameWakes::flush();
    std::unique_lock lock(m_mutex);
    return m_progress.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)),
                               [this] { return m_unfinished == 0; });
}

std::optional<std::string> CommitQueue::failure() const {
    std::lock_guard lock(m_mutex);
    if (!m_failure) return std::nullopt;
    return m_failure->reason;
}

std::optional<CommitQueue::Failure> CommitQueue::first_failure() const {
    std::lock_guard lock(m_mutex);
    return m_failure;
}

bool CommitQueue::stopped() const {
    if (m_after_failure != AfterFailure::StoreNothingMore) return false;
    std::lock_guard lock(m_mutex);
    return m_failure.has_value();
}

void CommitQueue::run(Lane& lane) {
    become_background_thread();
    std::unique_lock lock(m_mutex);
    for (;;) {
        lane.work->wait(lock, [&] { return m_stopping || !lane.jobs.empty(); });
        if (lane.jobs.empty()) return;  // stopping, and everything handed over is stored
        std::deque<Job> batch = std::move(lane.jobs);
        lane.jobs.clear();
        lock.unlock();

        // All files of the batch to the disk at once, then each synced and renamed, then each
        // folder synced once: the journal commits of the first syncs cover the rest.
        std::optional<Failure> error;
        std::size_t bytes = 0;
        auto keep_first = [&error](const char* operation, const std::string& target) {
            if (!error) error = Failure{operation, target, describe_current_exception()};
        };
        // Stopping after a failure: the files before the failed one in the batch still go,
        // none after it (the batch is in the order the files were handed over).
        const bool stop_after_failure = m_after_failure == AfterFailure::StoreNothingMore;
        const bool halt_all = stop_after_failure && stopped();
        std::size_t failed_at = batch.size();
        auto halted = [&](std::size_t i) { return halt_all || (stop_after_failure && i > failed_at); };
        for (std::size_t i = 0; i < batch.size(); ++i) {
            Job& job = batch[i];
            bytes += job.size;
            if (job.file.open() || halted(i)) continue;
            try {
                job.file = StagedFile(job.target);
                job.file.append(job.bytes.data(), job.bytes.size());
            } catch (...) {
                job.file.discard();
                keep_first("write", job.target);
                failed_at = std::min(failed_at, i);
            }
            job.bytes = {};
        }
        for (const auto& job : batch) job.file.start_writeback();
        // Several files at once: one sync of their file system makes all their bytes durable
        // before any rename, and one more the renames, where a sync per file and per folder
        // would cost a journal commit each.
        for (std::size_t i = 0; i < batch.size(); ++i)
            if (halted(i)) batch[i].file.discard();
        std::set<std::string> folders;
        for (const auto& job : batch)
            if (job.file.open()) folders.insert(job.file.folder());
        const bool together = batch.size() >= kTogetherFrom;
        if (together) {
            for (const auto& folder : one_folder_per_device(folders)) {
                try {
                    sync_file_system(folder);
                } catch (...) {
                    keep_first("sync folder", folder);
                    failed_at = 0;
                    for (auto& job : batch) job.file.discard();  // nothing is known to be durable
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            Job& job = batch[i];
            if (halted(i)) job.file.discard();
            if (!job.file.open()) continue;
            try {
                if (together) job.file.commit_synced();
                else job.file.commit_in_folder();
            } catch (...) {
                keep_first("commit", job.target);
                failed_at = std::min(failed_at, i);
            }
        }
        for (const auto& folder :
             together ? one_folder_per_device(folders) : std::vector<std::string>(folders.begin(), folders.end())) {
            try {
                if (together) sync_file_system(folder);
                else sync_folder(folder);
            } catch (...) {
                keep_first("sync folder", folder);
            }
        }

        lock.lock();
        if (error && !m_failure) m_failure = std::move(error);
        m_unfinished -= batch.size();
        m_waiting_bytes -= bytes;
        m_progress.notify_all();
    }
}

}  // namespace engine::files
