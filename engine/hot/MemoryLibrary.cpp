#include "engine/hot/MemoryLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace engine {

namespace {

// Newer kernels may refuse to execute from memory files made without MFD_EXEC; older ones do
// not know the flag and answer EINVAL.
#ifndef MFD_EXEC
constexpr unsigned kMfdExec = 0x0010U;
#else
constexpr unsigned kMfdExec = MFD_EXEC;
#endif

std::string errno_text(int error) { return std::strerror(error); }

int create_memory_file(const std::string& label) {
    int fd = memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
    if (fd < 0 && errno == EINVAL) fd = memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 && errno == EINVAL) fd = memfd_create(label.c_str(), MFD_CLOEXEC);
    return fd;
}

void write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& label) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw MemoryLibraryError("cannot write module " + label + " to memory: " + errno_text(errno));
        }
        written += static_cast<std::size_t>(count);
    }
}

}  // namespace

MemoryLibrary::~MemoryLibrary() { close(); }

MemoryLibrary::MemoryLibrary(MemoryLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_path(std::move(other.m_path)) {}

MemoryLibrary& MemoryLibrary::operator=(MemoryLibrary&& other) noexcept {
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

MemoryLibrary MemoryLibrary::load(std::span<const std::uint8_t> image, std::string_view label,
                                  const std::function<void()>& before_loading) {
    std::string name = "torva-module:" + std::string(label);
    int fd = create_memory_file(name);
    if (fd < 0)
        throw MemoryLibraryError("cannot create a memory file for module " + std::string(label) + ": " +
                                 errno_text(errno));
    MemoryLibrary library;
    library.m_fd = fd;
    library.m_path = "/proc/self/fd/" + std::to_string(fd);
    write_all(fd, image, std::string(label));
    // Sealed, the loaded image cannot be changed behind the loader's back. Not every file
    // system offers seals; the memory file is private to this process either way.
    (void)fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    if (before_loading) before_loading();

    dlerror();
    library.m_handle = dlopen(library.m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library.m_handle) {
        const char* reason = dlerror();
        throw MemoryLibraryError("cannot load module " + std::string(label) + ": " +
                                 (reason ? reason : "unknown loader error"));
    }
    return library;
}

void* MemoryLibrary::symbol(const char* name) const {
    if (!m_handle) return nullptr;
    return dlsym(m_handle, name);
}

void MemoryLibrary::close() {
    if (m_handle) {
        dlclose(m_handle);
        m_handle = nullptr;
        // A library the loader keeps (unique symbols, other users) stays known under its path;
        // keeping the descriptor open keeps that path from ever meaning another file.
        if (void* still = dlopen(m_path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(still);
            m_fd = -1;
        }
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

}  // namespace engine
