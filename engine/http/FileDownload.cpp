#include "engine/http/FileDownload.h"

#include <algorithm>
#include <cassert>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine/async/Workers.h"
#include "engine/core/Errors.h"

namespace engine {

namespace {

// Below this a body is kept in memory and hashed on the receiving thread: the background would
// cost more than the work, and the file is written where it is stored.
constexpr std::int64_t kBackgroundFrom = 4 << 20;
constexpr std::size_t kChunk = 1 << 20;
// Bytes handed to the background and not yet both written and hashed; past this the sink is
// not ready, and a sink that said so wakes the client once half of it is done.
constexpr std::size_t kMaxWaiting = 32 << 20;
// Synced in steps of this much while the body arrives: the disk then keeps pace with the
// network, where the kernel's own write-back would leave most of a large file for the commit.
constexpr std::int64_t kSyncEvery = 2 << 20;
// The prefix of a resumed file is hashed again in pieces of this size.
constexpr std::size_t kPrefixPiece = 1 << 20;
constexpr std::int64_t kMaxRecord = 64 * 1024;

Workers& download_workers() {
    // OpenSSL is set up first, so that its exit handler runs after the workers have stopped.
    static const bool digest_ready = [] {
        files::Md5Stream warm_up;
        return true;
    }();
    (void)digest_ready;
    return Workers::shared();
}

using Chunk = std::vector<std::uint8_t>;

// Chunks come back here once written and hashed, so the receiving thread fills pages that are
// mapped already: a fresh megabyte costs it 256 page faults, more than receiving it, and the
// heap is trimmed and grown again under it. Emptied off the receiving thread once no download
// is left.
class ChunkPool {
public:
    // Never destroyed: a worker may still give a chunk back while the process ends.
    static ChunkPool& shared() {
        static ChunkPool* const pool = new ChunkPool;
        return *pool;
    }

    Chunk take() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_free.empty()) {
                Chunk chunk = std::move(m_free.back());
                m_free.pop_back();
                return chunk;
            }
        }
        Chunk chunk;
        chunk.reserve(kChunk);
        return chunk;
    }

    // From any thread; what the pool does not keep is freed by the caller, outside the lock.
    void give(Chunk& chunk) {
        chunk.clear();
        std::lock_guard lock(m_mutex);
        if (m_free.size() < kKept && chunk.capacity() == kChunk) m_free.push_back(std::move(chunk));
    }

    std::size_t spare_bytes() {
        std::lock_guard lock(m_mutex);
        return m_free.size() * kChunk;
    }

    void opened() {
        std::lock_guard lock(m_mutex);
        ++m_users;
        ++m_generation;
    }

    // The chunks are kept a little after the last download, for the next file of an update.
    void closed() {
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(m_mutex);
            if (--m_users > 0) return;
            generation = ++m_generation;
        }
        Workers::shared().post_after(kKeptAfterUse, [this, generation] {
            std::vector<Chunk> gone;
            std::lock_guard lock(m_mutex);
            if (m_users == 0 && m_generation == generation) gone.swap(m_free);
        });
    }

private:
    // What one download can have waiting, and the chunks being filled.
    static constexpr std::size_t kKept = kMaxWaiting / kChunk + 2;
    static constexpr std::chrono::seconds kKeptAfterUse{2};
    std::mutex m_mutex;
    std::vector<Chunk> m_free;
    std::size_t m_users = 0;
    std::uint64_t m_generation = 0;
};

std::string folder_of(const std::string& target) {
    const auto slash = target.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : target.substr(0, slash);
}

std::string name_of(const std::string& target) {
    const auto slash = target.find_last_of('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::string staging_path(const std::string& target) { return folder_of(target) + "/." + name_of(target) + ".part"; }
std::string record_path(const std::string& target) { return staging_path(target) + "-of"; }

// The validator a later attempt may continue under: a strong ETag, else the Last-Modified date.
// A weak ETag ("W/...") cannot make a Range conditional.
std::string validator_of(const BodyStart& start) {
    if (!start.etag.empty() && !start.etag.starts_with("W/")) return start.etag;
    return start.last_modified;
}

// The validator of the kept bytes when their record names this identity.
std::optional<std::string> recorded_validator(const std::string& record, const FileDownload::Identity& identity) {
    try {
        if (!files::is_file(record) || files::file_size(record) > kMaxRecord) return std::nullopt;
        const auto tree = nlohmann::json::parse(files::read_text(record));
        if (tree.at("url").get<std::string>() != identity.url || tree.at("size").get<std::int64_t>() != identity.size ||
            tree.at("md5").get<std::string>() != identity.md5)
            return std::nullopt;
        return tree.at("validator").get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;  // unreadable or not ours: the bytes are not trusted
    }
}

}  // namespace

// What the background jobs share with the sink. The staged file belongs to the writing lane
// and the digest to the hashing lane until the sink is drained; the rest is under the mutex.
struct FileDownload::State : std::enable_shared_from_this<State> {
    using Chunk = engine::Chunk;

    State() { ChunkPool::shared().opened(); }
    ~State() { ChunkPool::shared().closed(); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    files::StagedFile file;
    files::Md5Stream md5;
    std::unique_ptr<files::Sha256Stream> sha256;  // when asked for
    std::shared_ptr<Lane> writing = Lane::make(download_workers());
    std::shared_ptr<Lane> hashing = Lane::make(download_workers());
    std::shared_ptr<Lane> syncing = Lane::make(download_workers());
    // The sink is gone: jobs not yet started do nothing.
    std::atomic<bool> cancelled{false};
    // The kept prefix is dropped: its hash is no longer wanted.
    std::atomic<bool> skip_prefix{false};
    std::atomic<std::int64_t> written{0};
    std::atomic<std::int64_t> synced{0};

    mutable std::mutex mutex;
    std::size_t jobs = 0;  // posted and not yet done
    std::size_t waiting_bytes = 0;
    bool ended = false;
    bool sync_queued = false;
    mutable bool wake_wanted = false;  // ready() or drained() said no since the last wake
    std::function<void()> wake;
    std::optional<std::string> disk_error;

    // Runs `job` on `lane` unless the sink has gone by then; counted until it is done.
    void post(const std::shared_ptr<Lane>& lane, std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            ++jobs;
        }
        lane->post([self = shared_from_this(), job = std::move(job)] {
            if (!self->cancelled) job();
            self->job_done();
        });
    }

    void job_done() {
        std::function<void()> call;
        {
            std::lock_guard lock(mutex);
            --jobs;
            if (wake_wanted && ended && jobs == 0) {
                wake_wanted = false;
                call = wake;
            }
        }
        if (call) call();
    }

    void released(std::size_t bytes) {
        std::function<void()> call;
        {
            std::lock_guard lock(mutex);
            waiting_bytes -= bytes;
            if (wake_wanted && waiting_bytes <= kMaxWaiting / 2) {
                wake_wanted = false;
                call = wake;
            }
        }
        if (call) call();
    }

    void fail() {
        std::string text = describe_current_exception();
        std::lock_guard lock(mutex);
        if (!disk_error) disk_error = std::move(text);
    }

    bool failed() const {
        std::lock_guard lock(mutex);
        return disk_error.has_value();
    }

    // Writing lane: after a failure the chunks are only passed, so nothing waits on them.
    void append(const Chunk& chunk) {
        if (failed()) return;
        try {
            file.append(chunk.data(), chunk.size());
        } catch (...) {
            fail();
            return;
        }
        const std::int64_t now = written += static_cast<std::int64_t>(chunk.size());
        if (now - synced < kSyncEvery) return;
        {
            std::lock_guard lock(mutex);
            if (sync_queued || ended) return;
            sync_queued = true;
        }
        post(syncing, [this] { sync(); });
    }

    // Syncing lane, beside the writing one: the commit then waits only for the tail.
    void sync() {
        {
            std::lock_guard lock(mutex);
            sync_queued = false;
            if (ended) return;  // the commit syncs the rest
        }
        const std::int64_t upto = written;
        file.sync_data();
        synced = upto;
    }

    // Hashing lane.
    void digest(const std::uint8_t* data, std::size_t size) {
        md5.update(data, size);
        if (sha256) sha256->update(data, size);
    }
    void reset_digests() {
        md5.reset();
        if (sha256) sha256->reset();
    }

    // Hashing lane: the bytes a resumed file keeps, read back from the disk.
    void hash_prefix(std::int64_t size) {
        std::vector<std::uint8_t> piece(kPrefixPiece);
        for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(kPrefixPiece)) {
            if (skip_prefix || cancelled) return;
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kPrefixPiece));
            std::size_t got = 0;
            try {
                got = file.read_at(at, piece.data(), want);
            } catch (...) {
                if (!skip_prefix) fail();
                return;
            }
            if (skip_prefix) return;
            digest(piece.data(), got);
            if (got < want) return;  // shorter than it was: the whole file's MD5 tells
        }
    }

    // Writing lane: back to an empty file, and (resumable) no record claiming anything.
    void truncate(const std::string& record) {
        try {
            file.truncate();
            if (!record.empty()) files::remove(record);
        } catch (...) {
            fail();
        }
    }
};

FileDownload::FileDownload(std::string target, std::int64_t expected_size, Digests digests)
    : m_target(std::move(target)),
      m_expected(std::max<std::int64_t>(expected_size, 0)),
      m_background(expected_size >= kBackgroundFrom) {
    if (!m_background) {
        if (digests == Digests::Md5AndSha256) m_sha256 = std::make_unique<files::Sha256Stream>();
        m_memory.reserve(static_cast<std::size_t>(m_expected));
        return;
    }
    m_state = std::make_shared<State>();
    if (digests == Digests::Md5AndSha256) m_state->sha256 = std::make_unique<files::Sha256Stream>();
    m_state->file = files::StagedFile(m_target);
}

FileDownload::FileDownload(std::string target, Identity identity, Digests digests, ResumableTag)
    : m_target(std::move(target)),
      m_expected(std::max<std::int64_t>(identity.size, 0)),
      m_background(true),
      m_resumable(true),
      m_identity(std::move(identity)) {
    const std::string part = staging_path(m_target);
    const std::string record = record_path(m_target);
    const auto validator = recorded_validator(record, m_identity);
    const std::int64_t held = files::is_file(part) ? files::file_size(part) : 0;
    if (validator && held > 0 && held < m_expected) {
        m_kept = held;
        m_validator = *validator;
    } else {
        files::remove(part);
        files::remove(record);
    }
    m_state = std::make_shared<State>();
    if (digests == Digests::Md5AndSha256) m_state->sha256 = std::make_unique<files::Sha256Stream>();
    m_state->file = files::StagedFile::reopen(m_target, part);
    m_state->file.set_companion(record);
    if (m_kept > 0)
        m_state->post(m_state->hashing, [state = m_state.get(), kept = m_kept] { state->hash_prefix(kept); });
}

std::shared_ptr<FileDownload> FileDownload::resumable(std::string target, Identity identity, Digests digests) {
    return std::shared_ptr<FileDownload>(
        new FileDownload(std::move(target), std::move(identity), digests, ResumableTag{}));
}

std::size_t FileDownload::spare_chunk_bytes() { return ChunkPool::shared().spare_bytes(); }

FileDownload::~FileDownload() {
    if (!m_state) return;
    m_state->cancelled = true;
    if (m_filling.capacity() > 0) ChunkPool::shared().give(m_filling);
    // The jobs still queued end on their own; a temporary file is gone at once.
    if (!m_resumable && m_state->file.open()) ::unlink(m_state->file.temporary().c_str());
}

void FileDownload::check_thread() const {
    assert(std::this_thread::get_id() == m_thread && "FileDownload is used on one thread only");
}

void FileDownload::write(const std::uint8_t* data, std::size_t size) {
    check_thread();
    if (auto error = disk_error()) throw IoError(*error);
    if (static_cast<std::int64_t>(size) > m_expected - m_kept - m_received)
        throw IoError("more than the expected " + std::to_string(m_expected) + " bytes arrived for " + m_target);
    m_received += static_cast<std::int64_t>(size);
    if (!m_background) {
        m_memory.insert(m_memory.end(), data, data + size);
        m_md5.update(data, size);
        if (m_sha256) m_sha256->update(data, size);
        return;
    }
    while (size > 0) {
        if (m_filling.capacity() < kChunk) m_filling = ChunkPool::shared().take();
        const std::size_t take = std::min(size, kChunk - m_filling.size());
        m_filling.insert(m_filling.end(), data, data + take);
        data += take;
        size -= take;
        if (m_filling.size() == kChunk) push_chunk();
    }
}

void FileDownload::push_chunk() {
    const std::size_t size = m_filling.size();
    {
        std::lock_guard lock(m_state->mutex);
        m_state->waiting_bytes += size;
    }
    // Freed, and counted as done, once both the writer and the hasher have passed it.
    std::shared_ptr<const State::Chunk> chunk(new State::Chunk(std::move(m_filling)),
                                              [state = m_state](State::Chunk* done) {
                                                  state->released(done->size());
                                                  ChunkPool::shared().give(*done);
                                                  delete done;
                                              });
    m_filling = State::Chunk();
    State* state = m_state.get();
    m_state->post(m_state->writing, [state, chunk] { state->append(*chunk); });
    m_state->post(m_state->hashing, [state, chunk] { state->digest(chunk->data(), chunk->size()); });
}

void FileDownload::restart() {
    check_thread();
    if (m_received == 0) return;  // nothing of this answer to drop
    m_received = 0;
    if (auto error = disk_error()) throw IoError(*error);
    if (!m_background) {
        m_memory.clear();
        m_md5.reset();
        if (m_sha256) m_sha256->reset();
        return;
    }
    m_filling.clear();
    if (m_resumable) {
        drop_kept();
        return;
    }
    State* state = m_state.get();
    m_state->post(m_state->writing, [state] { state->truncate({}); });
    m_state->post(m_state->hashing, [state] { state->reset_digests(); });
}

void FileDownload::drop_kept() {
    m_kept = 0;
    m_validator.clear();
    m_state->skip_prefix = true;
    State* state = m_state.get();
    m_state->post(m_state->writing, [state, record = record_path(m_target)] { state->truncate(record); });
    m_state->post(m_state->hashing, [state] { state->reset_digests(); });
}

bool FileDownload::ready(std::size_t size) const {
    if (!m_background) return true;
    std::lock_guard lock(m_state->mutex);
    const bool ok = m_state->waiting_bytes + m_filling.size() + size <= kMaxWaiting;
    if (!ok) m_state->wake_wanted = true;
    return ok;
}

void FileDownload::begin(const BodyStart& start) {
    check_thread();
    if (!m_resumable) {
        if (start.offset != 0) throw IoError("a partial answer for " + m_target + ", which keeps no bytes");
        return;
    }
    m_begun = true;
    const std::string validator = validator_of(start);
    if (start.offset > 0) {
        if (static_cast<std::int64_t>(start.offset) != m_kept)
            throw IoError("the answer for " + m_target + " continues at byte " + std::to_string(start.offset) + ", " +
                          std::to_string(m_kept) + " bytes are kept");
        if (!m_validator.empty() && validator != m_validator) {
            drop_kept();
            throw IoError(m_target + " changed on the server since its first bytes came; they are dropped");
        }
        return;
    }
    // The whole file: what was kept goes, and the record names what comes now.
    if (m_kept > 0) drop_kept();
    m_validator = validator;
    nlohmann::json record = {
        {"url", m_identity.url}, {"size", m_identity.size}, {"md5", m_identity.md5}, {"validator", m_validator}};
    State* state = m_state.get();
    m_state->post(m_state->writing, [state, path = record_path(m_target), text = record.dump()] {
        try {
            files::write_atomic(path, text);
        } catch (...) {
            state->fail();
        }
    });
}

void FileDownload::end(long status) {
    check_thread();
    if (m_ended) return;
    m_ended = true;
    if (!m_background) return;
    if (!m_filling.empty()) push_chunk();
    // The tail goes to the disk before the sink counts as drained, so that committing the file
    // later waits for nothing but its name.
    State* state = m_state.get();
    m_state->post(m_state->writing, [state] {
        if (!state->failed()) state->file.sync_data();
    });
    // The kept bytes were asked to be continued, and the answer could not (the file is shorter
    // on the server, or a partial answer the client refused): the next attempt starts over.
    if (m_resumable && m_kept > 0 && !m_begun && (status == 416 || status == 206)) drop_kept();
    std::lock_guard lock(m_state->mutex);
    m_state->ended = true;
}

bool FileDownload::drained() const {
    if (!m_background) return true;
    std::lock_guard lock(m_state->mutex);
    const bool done = m_state->ended && m_state->jobs == 0;
    if (!done) m_state->wake_wanted = true;
    return done;
}

void FileDownload::set_wake(std::function<void()> wake) {
    if (!m_background) return;
    std::lock_guard lock(m_state->mutex);
    m_state->wake = std::move(wake);
}

BodySink::Resume FileDownload::resume() const {
    if (!m_resumable || m_kept == 0) return {};
    return {static_cast<std::uint64_t>(m_kept), m_validator};
}

FileDownload::Result FileDownload::finish() {
    check_thread();
    if (!drained()) {
        assert(!"FileDownload::finish before the sink is drained");
        throw std::logic_error("FileDownload::finish before the sink is drained: " + m_target);
    }
    if (auto error = disk_error()) throw IoError(*error);
    if (!m_background) {
        Result result{m_received, m_md5.finish_hex(), std::nullopt};
        if (m_sha256) result.sha256 = m_sha256->finish();
        return result;
    }
    Result result{m_state->file.size(), m_state->md5.finish_hex(), std::nullopt};
    if (m_state->sha256) result.sha256 = m_state->sha256->finish();
    // Bytes that do not make the listed file are not continued by a later attempt.
    if (m_resumable && (result.size != m_identity.size || result.md5_hex != m_identity.md5)) drop_kept();
    return result;
}

void FileDownload::store_with(files::CommitQueue& queue) {
    check_thread();
    if (m_background) queue.submit(std::move(m_state->file));
    else queue.submit(m_target, std::move(m_memory));
}

std::optional<std::string> FileDownload::disk_error() const {
    if (!m_state) return std::nullopt;
    std::lock_guard lock(m_state->mutex);
    return m_state->disk_error;
}

std::string FileDownload::kept_path(const std::string& target) { return staging_path(target); }

void FileDownload::remove_kept(const std::string& target) {
    files::remove(staging_path(target));
    files::remove(record_path(target));
}

std::vector<std::string> FileDownload::kept_targets(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> targets;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        if (name.size() <= 6 || name[0] != '.' || !name.ends_with(".part") || !it->is_regular_file(kind)) continue;
        targets.push_back((it->path().parent_path() / name.substr(1, name.size() - 6)).string());
    }
    std::sort(targets.begin(), targets.end());
    return targets;
}

}  // namespace engine
