/*
 * Serves byte ranges at any offset, either copied into the caller's buffer or as a view, from an
 * open descriptor or a shared string. Both sources first test the range against their size, then
 * add what they deliver to the base class's byte count. A view owns what it points into, a mapping
 * or a share of the string, so it may outlive its source.
 */
#include "engine/bundle/ByteSource.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

std::unique_ptr<FileByteSource> FileByteSource::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    // No object owns the descriptor yet, so this path has to close it itself.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<FileByteSource>(new FileByteSource(fd, static_cast<std::uint64_t>(info.st_size)));
}

FileByteSource::~FileByteSource() { ::close(m_fd); }

bool FileByteSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    // The first test keeps the subtraction from wrapping, and the sum offset + size, which could
    // overflow, is never formed. With m_size 100 and offset 90, 10 bytes pass and 11 fail.
    if (offset > m_size || out.size() > m_size - offset) return false;
    std::size_t done = 0;
    while (done < out.size()) {
        // pread may return fewer bytes than asked, so each round continues at done.
        ssize_t got = ::pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // error, or the file shrank under us
        done += static_cast<std::size_t>(got);
        count(static_cast<std::uint64_t>(got));
    }
    return true;
}

namespace {
class FileMapping : public MappedBytes {
public:
    FileMapping(void* base, std::size_t length, const std::uint8_t* data, std::size_t size)
        : m_base(base), m_length(length), m_data(data), m_size(size) {}
    // Unmapping needs the page-aligned base and full length, not the data pointer handed to
    // readers.
    ~FileMapping() override { ::munmap(m_base, m_length); }
    std::span<const std::uint8_t> bytes() const override { return {m_data, m_size}; }

private:
    void* m_base;
    std::size_t m_length;
    const std::uint8_t* m_data;
    std::size_t m_size;
};

class MemoryView : public MappedBytes {
public:
    MemoryView(std::shared_ptr<const std::string> owner, std::span<const std::uint8_t> view)
        : m_owner(std::move(owner)), m_view(view) {}
    std::span<const std::uint8_t> bytes() const override { return m_view; }

private:
    std::shared_ptr<const std::string> m_owner;
    std::span<const std::uint8_t> m_view;
};
}  // namespace

std::unique_ptr<MappedBytes> FileByteSource::map(std::uint64_t offset, std::uint64_t size) {
    // mmap refuses a zero length, so an empty range gives nothing here, while MemoryByteSource
    // returns an empty view.
    if (offset > m_size || size > m_size - offset || size == 0) return nullptr;
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap wants a page-aligned file offset. With 4096-byte pages, offset 5000 and size 100 give
    // start 4096, length 1004 and data 904 bytes into the mapping.
    std::uint64_t start = offset - offset % page;
    std::size_t length = static_cast<std::size_t>(offset - start + size);
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, m_fd, static_cast<off_t>(start));
    if (base == MAP_FAILED) return nullptr;
    count(size);
    return std::make_unique<FileMapping>(base, length, static_cast<const std::uint8_t*>(base) + (offset - start),
                                         static_cast<std::size_t>(size));
}

std::unique_ptr<MappedBytes> MemoryByteSource::map(std::uint64_t offset, std::uint64_t size) {
    if (offset > m_bytes->size() || size > m_bytes->size() - offset) return nullptr;
    count(size);
    auto* data = reinterpret_cast<const std::uint8_t*>(m_bytes->data()) + offset;
    return std::make_unique<MemoryView>(m_bytes, std::span<const std::uint8_t>(data, static_cast<std::size_t>(size)));
}

bool MemoryByteSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > m_bytes->size() || out.size() > m_bytes->size() - offset) return false;
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), m_bytes->data() + offset, out.size());
    count(out.size());
    return true;
}

}  // namespace engine
