#include "engine/http/FileDownload.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/core/Errors.h"

namespace engine {

namespace {

// Below this a body is kept in memory and hashed on the receiving thread: starting threads
// would cost more than the work, and the file is written where it is stored.
constexpr std::int64_t kThreadedFrom = 4 << 20;
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kMaxChunks = 32;
// Synced in steps of this much while the body arrives: the disk then keeps pace with the
// network, where the kernel's own write-back would leave most of a large file for the commit.
constexpr std::int64_t kSyncEvery = 8 << 20;

}  // namespace

FileDownload::FileDownload(std::string target, std::int64_t expected_size, Digests digests)
    : m_target(std::move(target)), m_expected(std::max<std::int64_t>(expected_size, 0)),
      m_threaded(expected_size >= kThreadedFrom) {
    if (digests == Digests::Md5AndSha256) m_sha256 = std::make_unique<files::Sha256Stream>();
    if (!m_threaded) {
        m_memory.reserve(static_cast<std::size_t>(m_expected));
        return;
    }
    m_file = files::StagedFile(m_target);
    start_helpers();
}

FileDownload::~FileDownload() { stop_helpers(); }

void FileDownload::write(const std::uint8_t* data, std::size_t size) {
    if (auto error = disk_error()) throw IoError(*error);
    if (static_cast<std::int64_t>(size) > m_expected - m_received)
        throw IoError("more than the expected " + std::to_string(m_expected) + " bytes arrived for " + m_target);
    m_received += static_cast<std::int64_t>(size);
    if (!m_threaded) {
        m_memory.insert(m_memory.end(), data, data + size);
        m_md5.update(data, size);
        if (m_sha256) m_sha256->update(data, size);
        return;
    }
    while (size > 0) {
        if (m_filling.capacity() < kChunk) m_filling.reserve(kChunk);
        const std::size_t take = std::min(size, kChunk - m_filling.size());
        m_filling.insert(m_filling.end(), data, data + take);
        data += take;
        size -= take;
        if (m_filling.size() == kChunk) push_chunk();
    }
}

void FileDownload::restart() {
    if (m_received == 0) return;  // the first response's status line: nothing to drop
    stop_helpers();
    m_chunks.clear();
    m_filling.clear();
    m_first = m_queued = m_written = m_hashed = 0;
    m_bytes_written = 0;
    m_closing = false;
    m_received = 0;
    if (auto error = disk_error()) throw IoError(*error);
    m_md5.reset();
    if (m_sha256) m_sha256->reset();
    if (!m_threaded) {
        m_memory.clear();
        return;
    }
    m_file.truncate();
    start_helpers();
}

FileDownload::Result FileDownload::finish() {
    if (m_threaded) {
        if (!m_filling.empty()) push_chunk();
        stop_helpers();
    }
    if (auto error = disk_error()) throw IoError(*error);
    Result result{m_received, m_md5.finish_hex(), std::nullopt};
    if (m_sha256) result.sha256 = m_sha256->finish();
    return result;
}

void FileDownload::store_with(files::CommitQueue& queue) {
    if (m_threaded) queue.submit(std::move(m_file));
    else queue.submit(m_target, std::move(m_memory));
}

std::optional<std::string> FileDownload::disk_error() const {
    std::lock_guard lock(m_mutex);
    return m_disk_error;
}

void FileDownload::start_helpers() {
    m_writer = std::thread([this] { run_writer(); });
    m_hasher = std::thread([this] { run_hasher(); });
    m_syncer = std::thread([this] { run_syncer(); });
}

void FileDownload::stop_helpers() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_ready.notify_all();
    m_wrote.notify_all();
    if (m_writer.joinable()) m_writer.join();
    if (m_hasher.joinable()) m_hasher.join();
    if (m_syncer.joinable()) m_syncer.join();
}

void FileDownload::push_chunk() {
    auto chunk = std::make_shared<Chunk>(std::move(m_filling));
    m_filling = Chunk();
    {
        std::unique_lock lock(m_mutex);
        // The receiving thread waits here when the disk or the digest falls behind.
        m_space.wait(lock, [this] { return m_chunks.size() < kMaxChunks; });
        m_chunks.push_back(std::move(chunk));
        ++m_queued;
    }
    m_ready.notify_all();
}

void FileDownload::release_consumed() {
    const std::size_t done = std::min(m_written, m_hashed);
    bool freed = false;
    while (!m_chunks.empty() && m_first < done) {
        m_chunks.pop_front();
        ++m_first;
        freed = true;
    }
    if (freed) m_space.notify_all();
}

void FileDownload::run_writer() {
    consume(m_written, true, [this](const Chunk& chunk) { m_file.append(chunk.data(), chunk.size()); });
}

void FileDownload::run_hasher() {
    consume(m_hashed, false, [this](const Chunk& chunk) {
        m_md5.update(chunk.data(), chunk.size());
        if (m_sha256) m_sha256->update(chunk.data(), chunk.size());
    });
}

void FileDownload::consume(std::size_t& position, bool writing, const std::function<void(const Chunk&)>& work) {
    bool failed = false;  // after a failure the chunks are only passed, so nothing waits on them
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_ready.wait(lock, [&] { return position < m_queued || m_closing; });
        if (position == m_queued) return;
        std::shared_ptr<Chunk> chunk = m_chunks[position - m_first];
        lock.unlock();
        std::optional<std::string> error;
        if (!failed) {
            try {
                work(*chunk);
            } catch (...) {
                error = describe_current_exception();
                failed = true;
            }
        }
        lock.lock();
        if (error && !m_disk_error) m_disk_error = std::move(error);
        ++position;
        if (writing) {
            m_bytes_written += static_cast<std::int64_t>(chunk->size());
            m_wrote.notify_all();
        }
        release_consumed();
    }
}

void FileDownload::run_syncer() {
    std::int64_t synced = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wrote.wait(lock, [&] { return m_closing || m_bytes_written - synced >= kSyncEvery; });
        if (m_closing) return;  // the commit syncs the rest
        const std::int64_t upto = m_bytes_written;
        lock.unlock();
        m_file.sync_data();
        lock.lock();
        synced = upto;
    }
}

}  // namespace engine
