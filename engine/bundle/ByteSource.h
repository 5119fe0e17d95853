#pragma once
// Random-access byte sources under the bundle reader. A bundle is read with positioned reads
// (pread), never streamed whole: opening one reads its header and index only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace engine {

// A read-only view of a source's bytes that stays valid while the object lives.
class MappedBytes {
public:
    virtual ~MappedBytes() = default;
    virtual std::span<const std::uint8_t> bytes() const = 0;
};

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Fills `out` with the bytes at `offset`; false when they are not all there (short file,
    // read error). Never reads past size().
    virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    // The bytes at `offset` without copying them, for large reads; nothing when the source
    // cannot map them (callers then use read_at). Counted as read.
    virtual std::unique_ptr<MappedBytes> map(std::uint64_t offset, std::uint64_t size) {
        (void)offset;
        (void)size;
        return nullptr;
    }
    // Bytes handed out by read_at so far (benchmarks and tests check what opening costs).
    std::uint64_t bytes_read() const { return m_bytes_read; }

protected:
    void count(std::uint64_t bytes) { m_bytes_read += bytes; }

private:
    std::uint64_t m_bytes_read = 0;
};

// A file opened read-only; the size is taken once at open.
class FileByteSource : public ByteSource {
public:
    // Nothing when the file cannot be opened or is not a regular file.
    static std::unique_ptr<FileByteSource> open(const std::string& path);
    ~FileByteSource() override;
    FileByteSource(const FileByteSource&) = delete;
    FileByteSource& operator=(const FileByteSource&) = delete;

    std::uint64_t size() const override { return m_size; }
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    // A private read-only mapping. Bundle files are replaced by rename, never rewritten in
    // place, so a mapped file does not shrink under its reader.
    std::unique_ptr<MappedBytes> map(std::uint64_t offset, std::uint64_t size) override;

private:
    FileByteSource(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    int m_fd;
    std::uint64_t m_size;
};

// Bytes held in memory (tests, tools).
class MemoryByteSource : public ByteSource {
public:
    explicit MemoryByteSource(std::shared_ptr<const std::string> bytes) : m_bytes(std::move(bytes)) {}
    std::uint64_t size() const override { return m_bytes->size(); }
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    std::unique_ptr<MappedBytes> map(std::uint64_t offset, std::uint64_t size) override;

private:
    std::shared_ptr<const std::string> m_bytes;
};

}  // namespace engine
