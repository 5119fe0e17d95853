#include "engine/bundle/ByteSource.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

std::unique_ptr<FileByteSource> FileByteSource::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<FileByteSource>(new FileByteSource(fd, static_cast<std::uint64_t>(info.st_size)));
}

FileByteSource::~FileByteSource() { ::close(m_fd); }

bool FileByteSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > m_size || out.size() > m_size - offset) return false;
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = ::pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // error, or the file shrank under us
        done += static_cast<std::size_t>(got);
        count(static_cast<std::uint64_t>(got));
    }
    return true;
}

bool MemoryByteSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > m_bytes->size() || out.size() > m_bytes->size() - offset) return false;
    if (!out.empty()) std::memcpy(out.data(), m_bytes->data() + offset, out.size());
    count(out.size());
    return true;
}

}  // namespace engine
