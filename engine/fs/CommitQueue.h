#pragma once
// Stores files on background threads, so that a chain of downloads goes on receiving while
// earlier files reach the disk. Each file is stored as write_atomic stores it (temporary file,
// fsync, rename, folder fsync); the threads take what waits as a batch, and a batch of several
// files is made durable with one sync of their file system before the renames and one after. Files with the same target are stored in the order they were
// handed over. A file that cannot be stored is dropped and the first such error is kept for
// the owner to act on; the owner chooses whether the files handed over after it still go.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/fs/Files.h"

namespace engine::files {

class CommitQueue {
public:
    enum class AfterFailure {
        StoreTheRest,      // every other file still goes
        StoreNothingMore,  // no file is put in place once a failure is kept; with one thread
                           // that is every file handed over after the one that failed
    };
    struct Failure {
        std::string operation;  // "write", "commit" or "sync folder"
        std::string target;     // the file (the folder, for a folder's sync)
        std::string reason;     // the error's type and message
    };

    // Two threads and a deep queue: bigger batches share journal commits better than more
    // threads syncing at once.
    explicit CommitQueue(std::size_t threads = 2, std::size_t max_waiting = 1024,
                         std::size_t max_waiting_bytes = 32 << 20,
                         AfterFailure after_failure = AfterFailure::StoreTheRest);
    // Stores everything handed over, then stops the threads.
    ~CommitQueue();
    CommitQueue(const CommitQueue&) = delete;
    CommitQueue& operator=(const CommitQueue&) = delete;

    // A staged file, written and still open.
    void submit(StagedFile file);
    // Bytes still to be written to `target` (its folder must exist).
    void submit(std::string target, std::vector<std::uint8_t> bytes);
    // Neither blocks (the main thread hands files over): the bounds are for the caller to keep.

    // Fewer than `max_waiting` files and `max_waiting_bytes` bytes (a staged file counts its
    // size; memory only for files given as bytes) wait to be stored: a producer that can
    // outrun the disk asks before it fetches more, which bounds the descriptors and the memory
    // held.
    bool has_room() const;
    // Nothing waiting or being stored.
    bool idle() const;
    void wait_idle();
    // Waits at most `seconds`; true when idle.
    bool wait_idle_for(double seconds);
    // The error text of the first file that could not be stored.
    std::optional<std::string> failure() const;
    // The same with what was being done and to which file.
    std::optional<Failure> first_failure() const;

private:
    struct Job {
        StagedFile file;
        std::string target;
        std::vector<std::uint8_t> bytes;
        std::size_t size = 0;
    };
    struct Lane {
        std::deque<Job> jobs;
        // One per lane: a job wakes only the lane that takes it. Shared, for a wake held back
        // to the end of a frame.
        std::shared_ptr<std::condition_variable> work = std::make_shared<std::condition_variable>();
        std::thread thread;
    };
    void enqueue(Job job);
    void run(Lane& lane);
    bool stopped() const;  // StoreNothingMore and a failure is kept

    mutable std::mutex m_mutex;
    std::condition_variable m_progress;
    std::vector<Lane> m_lanes;
    std::size_t m_max_waiting;
    std::size_t m_max_waiting_bytes;
    std::size_t m_unfinished = 0;
    std::size_t m_waiting_bytes = 0;
    bool m_stopping = false;
    AfterFailure m_after_failure;
    std::optional<Failure> m_failure;
};

}  // namespace engine::files
