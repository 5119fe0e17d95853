#include "engine/patch/PatchApplier.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/fs/Files.h"
#include "engine/fs/Sha256.h"

namespace engine::patch {

namespace {

constexpr std::size_t kOutputPiece = 256 * 1024;

bool is_lower_hex(const std::string& text, std::size_t digits) {
    if (text.size() != digits) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

struct PatchApplier::State {
    ZSTD_DCtx* decoder = nullptr;
    std::vector<std::uint8_t> piece = std::vector<std::uint8_t>(kOutputPiece);
    files::Md5Stream md5;
    std::unique_ptr<files::Sha256Stream> sha256;
    ~State() { ZSTD_freeDCtx(decoder); }
};

void PatchApplier::check_expectation(int window_log_max) const {
    if (window_log_max < kMinWindowLog || window_log_max > kMaxWindowLog)
        throw std::invalid_argument("patch window limit out of range");
    if (!is_lower_hex(m_expected.result_md5, 32)) throw std::invalid_argument("expected result MD5 is not an MD5");
    if (!m_expected.result_sha256.empty() && !is_lower_hex(m_expected.result_sha256, 64))
        throw std::invalid_argument("expected result SHA-256 is not a SHA-256");
    if (m_expected.result_size < 0) throw std::invalid_argument("expected result size is negative");
}

PatchApplier::PatchApplier(const std::string& base_path, PatchExpectation expected, Output output, int window_log_max)
    : m_base_path(base_path),
      m_expected(std::move(expected)),
      m_output(std::move(output)),
      m_window_log_max(window_log_max) {
    check_expectation(window_log_max);
    int fd = ::open(base_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw PatchError("patch base " + base_path + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw PatchError("patch base " + base_path + ": not a readable file");
    }
    m_base_size = static_cast<std::size_t>(info.st_size);
    if (m_expected.base_size >= 0 && static_cast<std::int64_t>(m_base_size) != m_expected.base_size) {
        ::close(fd);
        throw PatchError("patch base " + base_path + " has " + std::to_string(m_base_size) +
                         " bytes, the patch is for " + std::to_string(m_expected.base_size));
    }
    if (m_base_size > 0) {
        void* mapped = ::mmap(nullptr, m_base_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            int error = errno;
            ::close(fd);
            throw PatchError("patch base " + base_path + ": cannot map it: " + std::strerror(error));
        }
        m_base = static_cast<const std::uint8_t*>(mapped);
        m_mapped = true;
    }
    ::close(fd);  // the mapping keeps the file
    take_base();
}

PatchApplier::PatchApplier(std::span<const std::uint8_t> base, std::string label, PatchExpectation expected,
                           Output output, int window_log_max)
    : m_base_path(std::move(label)),
      m_expected(std::move(expected)),
      m_output(std::move(output)),
      m_window_log_max(window_log_max),
      m_base(base.data()),
      m_base_size(base.size()) {
    check_expectation(window_log_max);
    if (m_expected.base_size >= 0 && static_cast<std::int64_t>(m_base_size) != m_expected.base_size)
        throw PatchError("patch base " + m_base_path + " has " + std::to_string(m_base_size) +
                         " bytes, the patch is for " + std::to_string(m_expected.base_size));
    take_base();
}

void PatchApplier::unmap() {
    if (m_base && m_mapped) ::munmap(const_cast<std::uint8_t*>(m_base), m_base_size);
    m_base = nullptr;
    m_mapped = false;
}

void PatchApplier::take_base() {
    try {
        m_state = std::make_unique<State>();
        if (!m_expected.base_md5.empty()) {
            m_state->md5.update(m_base, m_base_size);
            if (m_state->md5.finish_hex() != m_expected.base_md5)
                throw PatchError("patch base " + m_base_path +
                                 " is not the base the patch was made for (its MD5 differs)");
        }
        if (!m_expected.result_sha256.empty()) m_state->sha256 = std::make_unique<files::Sha256Stream>();
        m_state->decoder = ZSTD_createDCtx();
        if (!m_state->decoder) throw PatchError("patch decoder unavailable");
        start_frame();
    } catch (...) {
        // No destructor runs for an applier that was never made.
        m_state.reset();
        unmap();
        throw;
    }
}

PatchApplier::~PatchApplier() {
    m_state.reset();  // the decoder references the mapping
    unmap();
}

void PatchApplier::start_frame() {
    ZSTD_DCtx* decoder = m_state->decoder;
    ZSTD_DCtx_reset(decoder, ZSTD_reset_session_and_parameters);
    std::size_t status = ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, m_window_log_max);
    // The prefix is referenced, not copied, and serves one frame only.
    if (!ZSTD_isError(status)) status = ZSTD_DCtx_refPrefix(decoder, m_base, m_base_size);
    if (ZSTD_isError(status)) throw PatchError(std::string("patch decoder: ") + ZSTD_getErrorName(status));
    m_produced = 0;
    m_frame_done = false;
    m_failed = false;
    m_state->md5.reset();
    if (m_state->sha256) m_state->sha256->reset();
    note_memory();
}

void PatchApplier::note_memory() {
    std::size_t now = ZSTD_sizeof_DCtx(m_state->decoder) + m_state->piece.capacity();
    if (now > m_peak_memory) m_peak_memory = now;
}

void PatchApplier::emit(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    if (m_produced + static_cast<std::int64_t>(size) > m_expected.result_size)
        throw PatchError("patch for " + m_base_path + " makes more than the expected " +
                         std::to_string(m_expected.result_size) + " bytes");
    m_produced += static_cast<std::int64_t>(size);
    m_state->md5.update(data, size);
    if (m_state->sha256) m_state->sha256->update(data, size);
    m_output(data, size);
}

void PatchApplier::write(const std::uint8_t* data, std::size_t size) {
    if (m_failed) throw PatchError("patch for " + m_base_path + " was refused or finished already");
    m_failed = true;  // until this piece is taken whole
    ZSTD_inBuffer in{data, size, 0};
    ZSTD_outBuffer out{m_state->piece.data(), m_state->piece.size(), 0};
    // Until the piece is used up and the decoder has nothing left to flush.
    while (in.pos < in.size || out.pos == out.size) {
        if (m_frame_done) throw PatchError("patch for " + m_base_path + " has bytes after its end");
        out.pos = 0;
        std::size_t status = ZSTD_decompressStream(m_state->decoder, &out, &in);
        note_memory();
        if (ZSTD_isError(status)) {
            if (ZSTD_getErrorCode(status) == ZSTD_error_frameParameter_windowTooLarge)
                throw PatchError("patch for " + m_base_path + " needs a window larger than the limit of 2^" +
                                 std::to_string(m_window_log_max) + " bytes");
            throw PatchError("patch for " + m_base_path + " cannot be applied: " + ZSTD_getErrorName(status));
        }
        emit(m_state->piece.data(), out.pos);
        if (status == 0) {
            m_frame_done = true;
            if (in.pos < in.size) throw PatchError("patch for " + m_base_path + " has bytes after its end");
            break;
        }
    }
    m_failed = false;
}

void PatchApplier::restart() { start_frame(); }

PatchApplier::Result PatchApplier::finish() {
    if (m_failed) throw PatchError("patch for " + m_base_path + " was refused or finished already");
    m_failed = true;  // a result is given once
    if (!m_frame_done) throw PatchError("patch for " + m_base_path + " ends before its last block");
    Result result;
    result.size = m_produced;
    result.md5_hex = m_state->md5.finish_hex();
    if (m_state->sha256) result.sha256_hex = files::sha256_hex(m_state->sha256->finish());
    if (result.size != m_expected.result_size)
        throw PatchError("patch for " + m_base_path + " made " + std::to_string(result.size) +
                         " bytes, not the expected " + std::to_string(m_expected.result_size));
    if (result.md5_hex != m_expected.result_md5)
        throw PatchError("patch for " + m_base_path + " made bytes whose MD5 is not the expected one");
    if (m_state->sha256 && result.sha256_hex != m_expected.result_sha256)
        throw PatchError("patch for " + m_base_path + " made bytes whose SHA-256 is not the expected one");
    return result;
}

}  // namespace engine::patch
