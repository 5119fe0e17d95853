#pragma once
// A shared library loaded from bytes in memory: the bytes go into an anonymous memory file
// (sealed against change where the kernel allows it) that the dynamic loader opens through
// /proc/self/fd; nothing is written to disk. The bytes are copied once, into the memory file.
// Callers verify the bytes before they reach the loader (see `before_loading`).
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace engine {

struct MemoryLibraryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class MemoryLibrary {
public:
    MemoryLibrary() = default;
    ~MemoryLibrary();
    MemoryLibrary(MemoryLibrary&& other) noexcept;
    MemoryLibrary& operator=(MemoryLibrary&& other) noexcept;
    MemoryLibrary(const MemoryLibrary&) = delete;
    MemoryLibrary& operator=(const MemoryLibrary&) = delete;

    // Loads the library image (RTLD_NOW | RTLD_LOCAL); `label` names the memory file in
    // /proc/self/maps and in errors. Throws MemoryLibraryError with the loader's reason.
    // `before_loading` runs once the memory file is written and sealed, just before the loader
    // opens it; whatever it throws stops the load (the memory file is then closed unopened).
    static MemoryLibrary load(std::span<const std::uint8_t> image, std::string_view label,
                              const std::function<void()>& before_loading = {});

    bool loaded() const { return m_handle != nullptr; }
    void* handle() const { return m_handle; }
    const std::string& path() const { return m_path; }
    // The exported symbol, or nullptr.
    void* symbol(const char* name) const;
    // Unloads and closes the memory file. The file stays open when the loader keeps the
    // library mapped, so its /proc path can never name another library later.
    void close();

private:
    void* m_handle = nullptr;
    int m_fd = -1;
    std::string m_path;
};

}  // namespace engine
