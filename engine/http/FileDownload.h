#pragma once
// A body sink that takes a download for a file and computes the body's MD5 as the bytes
// arrive. A small body is kept in memory, to be written by whoever stores it; a larger one
// goes into a staged file beside its target, written, hashed and synced in the background
// (engine/async/Workers.h), so that neither the disk nor the digest holds up the thread that
// receives. Nothing here blocks the receiving thread: the bytes waiting for the background are
// bounded (32 MiB), and past that ready() says no, so the client pauses the transfer; the
// client delivers the request's completion only once the sink is drained (written, hashed
// and synced), so finish() then returns at once, and committing the file waits only for its
// name. More bytes than the expected size abort the transfer. On request the body's SHA-256 is
// computed beside the MD5 (a signed list names each file's SHA-256).
//
// Resumable downloads (resumable()): the bytes are staged under a fixed name beside the target
// (".<name>.part") with a small record of what they are for (".<name>.part-of": the address,
// the listed size and MD5, and the validator the server gave). They stay when an attempt
// fails or the process ends. The next FileDownload for the same target, address, size and MD5
// continues them: the client sends a Range request from the kept size, conditional on the
// validator (If-Range). The answer decides:
//   206 from the kept size, same validator    the rest is appended; MD5 over the whole file
//   200 (Range ignored, or the file changed)   the kept bytes are dropped, the body is taken whole
//   206 with another validator                 the kept bytes are dropped and the attempt fails
//   416 (the file is shorter on the server),
//   or a 206 that does not continue them       the kept bytes are dropped and the attempt fails
// finish() gives the whole file's size and MD5; when they are not the identity's, the kept
// bytes are dropped too, so the next attempt starts from the first byte. Committing the file
// (store_with) removes the record. Main thread only (checked in debug builds).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

    // What the bytes of a resumable download are for; kept bytes are continued only for the
    // same values.
    struct Identity {
        std::string url;
        std::int64_t size = 0;
        std::string md5;  // 32 lower-case hex digits
    };
    // A download whose bytes stay staged across attempts and restarts (see above). Opens the
    // staged file beside `target` (its folder must exist), keeping what it holds when its
    // record names the same identity, dropping it otherwise; IoError when it cannot.
    static std::shared_ptr<FileDownload> resumable(std::string target, Identity identity,
                                                   Digests digests = Digests::Md5);

    void write(const std::uint8_t* data, std::size_t size) override;
    void restart() override;
    bool ready(std::size_t size) const override;
    void begin(const BodyStart& start) override;
    void end(long status) override;
    bool drained() const override;
    void set_wake(std::function<void()> wake) override;
    Resume resume() const override;

    struct Result {
        std::int64_t size = 0;
        std::string md5_hex;
        std::optional<files::Sha256Digest> sha256;  // with Digests::Md5AndSha256
    };
    // Once drained (as it is when the request completes): what was received, for a resumable
    // download the whole file. Never waits. IoError when the bytes could not be written;
    // std::logic_error (an assertion in debug builds) before the sink is drained.
    Result finish();
    // After finish(): hands the file (staged, or the bytes) to `queue` to be stored; the sink
    // holds nothing afterwards.
    void store_with(files::CommitQueue& queue);
    // The text of a failure to write the file (the disk, not the network), once one happened.
    std::optional<std::string> disk_error() const;

    // Memory kept for the chunks of the next large download: taken back from the background
    // as it is done with it, and freed there a couple of seconds after the last download ends.
    static std::size_t spare_chunk_bytes();

    // The bytes kept from earlier attempts that this attempt continues (0: from the start).
    std::int64_t kept_bytes() const { return m_kept; }
    // The file this download is for.
    const std::string& target() const { return m_target; }

    // The staged bytes and record of a resumable download of `target`, removed.
    static void remove_kept(const std::string& target);
    // Where a resumable download of `target` keeps its bytes (what it made, for a file that
    // is used where it lies instead of being committed).
    static std::string kept_path(const std::string& target);
    // The targets below `folder` that have bytes kept by a resumable download (it walks the
    // folder: call it once, when an update starts, to remove those no longer listed).
    static std::vector<std::string> kept_targets(const std::string& folder);

private:
    struct State;
    struct ResumableTag {};
    FileDownload(std::string target, Identity identity, Digests digests, ResumableTag);
    void check_thread() const;
    void push_chunk();
    void drop_kept();

    std::string m_target;
    std::vector<std::uint8_t> m_memory;             // the body of a small download
    files::Md5Stream m_md5;                         // its digests
    std::unique_ptr<files::Sha256Stream> m_sha256;  // when asked for
    std::int64_t m_expected;
    std::int64_t m_received = 0;
    bool m_background;
    // Resumable: what the bytes are for, the validator they came with, and how many of them
    // this attempt continues.
    bool m_resumable = false;
    Identity m_identity;
    std::string m_validator;
    std::int64_t m_kept = 0;
    std::vector<std::uint8_t> m_filling;  // the chunk being filled before it goes to the background
    std::shared_ptr<State> m_state;
    bool m_begun = false;
    bool m_ended = false;
    std::thread::id m_thread = std::this_thread::get_id();
};

}  // namespace engine
