#pragma once
// Applies a delta patch: one zstd frame compressed with the old file (the base) as its
// referenced prefix, so most of the new file is copies out of the old one. The patch is given
// in pieces as it arrives and the result leaves in pieces, hashed on the way, so neither is ever
// held whole. The base is mapped, not read: its pages belong to the page cache, not to us.
//
// Memory: the decoder keeps the last window of the result for back references. The frame says
// how large that window is, and the applier refuses a frame whose window exceeds its limit, so
// a hostile patch cannot make it allocate more than 2^window_log_max bytes (plus a few hundred
// KiB of buffers).
//
// What comes out is only a candidate: finish() holds it to the expected size and digests, and a
// caller stores the result only after finish() returned. After a PatchError the applier takes
// nothing more until restart(). The base must not shrink while an applier holds it (it is the
// client's own copy, or the packaged one). One thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace engine::patch {

// The patch cannot be applied: it is damaged, made for another base, makes other bytes than
// expected, or needs more memory than allowed. The message names the base file, never quotes
// the patch.
struct PatchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr int kMinWindowLog = 10;
inline constexpr int kMaxWindowLog = 30;
// 128 MiB: what a phone can spare for one file; larger files travel whole.
inline constexpr int kDefaultWindowLogMax = 27;

struct PatchExpectation {
    std::int64_t base_size = -1;  // -1: not checked
    std::string base_md5;         // empty: not checked (checking reads the whole base first)
    std::int64_t result_size = 0;
    std::string result_md5;     // 32 lower-case hex digits; required
    std::string result_sha256;  // 64 lower-case hex digits; empty: neither computed nor checked
};

class PatchApplier {
public:
    using Output = std::function<void(const std::uint8_t* data, std::size_t size)>;

    // Maps the base and checks it against what is expected of it; PatchError when it cannot be
    // read or is not the expected one, std::invalid_argument for a window limit outside
    // kMinWindowLog..kMaxWindowLog or an expected MD5 that is not one.
    PatchApplier(const std::string& base_path, PatchExpectation expected, Output output,
                 int window_log_max = kDefaultWindowLogMax);
    // The same over a base held in memory (a bundle's plain image), which must outlive the
    // applier; `label` names it in errors.
    PatchApplier(std::span<const std::uint8_t> base, std::string label, PatchExpectation expected, Output output,
                 int window_log_max = kDefaultWindowLogMax);
    ~PatchApplier();
    PatchApplier(const PatchApplier&) = delete;
    PatchApplier& operator=(const PatchApplier&) = delete;

    // The next piece of the patch; what it yields goes to the output before this returns.
    // PatchError when the patch is damaged, needs a larger window than allowed, has bytes after
    // its frame or yields more than the expected size.
    void write(const std::uint8_t* data, std::size_t size);
    // The patch starts over (a retried transfer): what was given and yielded so far is dropped;
    // the caller drops what its output took.
    void restart();

    struct Result {
        std::int64_t size = 0;
        std::string md5_hex;
        std::string sha256_hex;  // empty when no SHA-256 was expected
    };
    // Ends the patch. PatchError when the frame is incomplete, or the result's size or digests
    // differ from the expected ones.
    Result finish();

    // The most the decoder and the applier's buffers held at once so far, in bytes.
    std::size_t peak_memory() const { return m_peak_memory; }

private:
    struct State;
    void check_expectation(int window_log_max) const;
    void take_base();
    void unmap();
    void start_frame();
    void emit(const std::uint8_t* data, std::size_t size);
    void note_memory();

    std::string m_base_path;
    PatchExpectation m_expected;
    Output m_output;
    int m_window_log_max;
    const std::uint8_t* m_base = nullptr;
    std::size_t m_base_size = 0;
    bool m_mapped = false;
    std::unique_ptr<State> m_state;
    std::int64_t m_produced = 0;
    bool m_frame_done = false;
    bool m_failed = false;
    std::size_t m_peak_memory = 0;
};

}  // namespace engine::patch
