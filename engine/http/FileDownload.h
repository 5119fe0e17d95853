#pragma once
// A body sink that takes a download for a file and computes the body's MD5 as the bytes
// arrive. A small body is kept in memory, to be written by whoever stores it; a body larger
// than a few MiB goes straight into a staged file beside its target, and is written and
// hashed on threads of its own, so that neither the disk nor the digest holds up the thread
// that receives (the bytes waiting between them are bounded: a few tens of MiB), and a third
// keeps syncing what was written, so that committing the file waits only for its tail.
// More bytes than the expected size abort the transfer. On request the body's SHA-256 is
// computed beside the MD5 (a signed list names each file's SHA-256).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/fs/CommitQueue.h"
#include "engine/fs/Files.h"
#include "engine/fs/Sha256.h"
#include "engine/http/HttpRequest.h"

namespace engine {

class FileDownload final : public BodySink {
public:
    enum class Digests { Md5, Md5AndSha256 };
    // For a large body, creates the staged file beside `target` (its folder must exist);
    // IoError otherwise.
    FileDownload(std::string target, std::int64_t expected_size, Digests digests = Digests::Md5);
    ~FileDownload() override;
    FileDownload(const FileDownload&) = delete;
    FileDownload& operator=(const FileDownload&) = delete;

    void write(const std::uint8_t* data, std::size_t size) override;
    void restart() override;

    struct Result {
        std::int64_t size = 0;
        std::string md5_hex;
        std::optional<files::Sha256Digest> sha256;  // with Digests::Md5AndSha256
    };
    // Ends the body: waits for the helper threads and returns what was received. IoError when
    // the bytes could not be written.
    Result finish();
    // After finish(): hands the file (staged, or the bytes) to `queue` to be stored; the sink
    // holds nothing afterwards.
    void store_with(files::CommitQueue& queue);
    // The text of a failure to write the file (the disk, not the network), once one happened.
    std::optional<std::string> disk_error() const;

private:
    using Chunk = std::vector<std::uint8_t>;
    void start_helpers();
    void stop_helpers();
    void push_chunk();
    // Walks the queue from `position`, doing `work` on each chunk outside the lock.
    void consume(std::size_t& position, bool writing, const std::function<void(const Chunk&)>& work);
    void run_writer();
    void run_hasher();
    void run_syncer();
    void release_consumed();  // with m_mutex held

    std::string m_target;
    std::vector<std::uint8_t> m_memory;  // the body of a small download
    files::StagedFile m_file;            // that of a large one
    files::Md5Stream m_md5;
    std::unique_ptr<files::Sha256Stream> m_sha256;  // when asked for
    std::int64_t m_expected;
    std::int64_t m_received = 0;
    bool m_threaded;

    // Threaded: the receiving thread fills m_filling and queues it; the writer and the hasher
    // each walk the queue, and a chunk is freed once both have passed it.
    Chunk m_filling;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_space;
    std::condition_variable m_wrote;
    std::deque<std::shared_ptr<Chunk>> m_chunks;
    std::size_t m_first = 0;   // number of the chunk at the front of m_chunks
    std::size_t m_queued = 0;  // chunks queued so far
    std::size_t m_written = 0;
    std::size_t m_hashed = 0;
    std::int64_t m_bytes_written = 0;
    bool m_closing = false;
    std::optional<std::string> m_disk_error;
    std::thread m_writer;
    std::thread m_hasher;
    std::thread m_syncer;
};

}  // namespace engine
