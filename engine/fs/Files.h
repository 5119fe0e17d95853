#pragma once
// File facilities. Errors throw IoError whose message names the path and the system's reason.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::files {

bool exists(const std::string& path);  // a file or folder
bool is_file(const std::string& path);
bool is_directory(const std::string& path);
std::string read_text(const std::string& path);
std::vector<std::uint8_t> read_bytes(const std::string& path);
// Creates the folder and every missing parent; nothing when it exists.
void create_directories(const std::string& path);
// Whole-file atomic write: a temporary file in the same folder, written, flushed and fsynced,
// renamed over the target, then the folder fsynced. A reader sees the old or the new content.
// The folder must exist.
void write_atomic(const std::string& path, std::string_view content);
void write_atomic(const std::string& path, const std::vector<std::uint8_t>& content);
void remove(const std::string& path);  // nothing when it does not exist
// fsyncs a folder, making the renames into it durable.
void sync_folder(const std::string& folder);
// Syncs the whole file system that holds `folder` (syncfs): one journal commit for the bytes
// and names of many files.
void sync_file_system(const std::string& folder);

// A file written in pieces beside its target and put in place only when it is complete: the
// temporary file of write_atomic, kept open. commit() fsyncs it, renames it over the target and
// fsyncs the folder; a staged file that is never committed is removed (destructor or discard).
// The target's folder must exist. Not shared between threads without a hand-over.
class StagedFile {
public:
    StagedFile() = default;
    explicit StagedFile(std::string target);  // creates the temporary file
    // A staged file under a fixed name (`path`, beside the target) that outlives its object and
    // the process: opened with the bytes it already holds, appended to after them, and closed
    // without being removed by the destructor; discard() and commit() end it as usual.
    static StagedFile reopen(std::string target, std::string path);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    void append(const void* data, std::size_t size);
    // Back to empty, for content that starts over.
    void truncate();
    // Reads up to `size` bytes at `offset` of what was written; returns how many it read.
    std::size_t read_at(std::int64_t offset, void* data, std::size_t size) const;
    // A file removed once this one is committed (the record of what a kept file holds).
    void set_companion(std::string path) { m_companion = std::move(path); }
    // Writes what was appended so far to the disk (fdatasync), so that the commit of a large
    // file waits only for its tail. May run on another thread than append(); errors show at
    // commit.
    void sync_data() const;
    // Asks the kernel to start writing the file without waiting for it: handing a batch of
    // files to the disk together before syncing them lets one journal commit cover them all.
    void start_writeback() const;
    // fsync, rename over the target, fsync the folder.
    void commit();
    // The same without the folder's fsync, for a batch whose folders are synced once after.
    void commit_in_folder();
    // Only the rename, for a batch whose bytes one sync of their file system has made durable
    // (sync_file_system before, and again after, to keep the renames).
    void commit_synced();
    void discard();

    bool open() const { return m_fd >= 0; }
    std::int64_t size() const { return m_size; }
    const std::string& target() const { return m_target; }
    const std::string& temporary() const { return m_temporary; }
    // The folder the target is renamed into.
    std::string folder() const;

private:
    void rename_into_place(bool sync);

    std::string m_target;
    std::string m_temporary;
    std::string m_companion;
    int m_fd = -1;
    std::int64_t m_size = 0;
    bool m_kept = false;
};
// Removes the temporary files that write_atomic left beside the files `names` (plain file
// names) in `folder` when its process died mid-write; those of a running process stay.
// Returns how many it removed; a folder that cannot be listed removes nothing.
std::size_t remove_abandoned_temporaries(const std::string& folder, const std::vector<std::string>& names);
std::int64_t file_size(const std::string& path);
// The path up to (not including) its last "/", or "" when there is none.
std::string parent_of(const std::string& path);

// MD5 of a file's content, streamed through OpenSSL in cache-sized blocks.
std::vector<std::uint8_t> md5_file(const std::string& path);
// 32 lower-case hexadecimal digits.
std::string md5_file_hex(const std::string& path);
std::vector<std::uint8_t> md5_bytes(const void* data, std::size_t size);
// Two lower-case hexadecimal digits a byte: the one byte-to-hex form of digests, keys and
// signatures.
std::string to_hex_lower(std::span<const std::uint8_t> bytes);

// An MD5 computed over bytes given in pieces.
class Md5Stream {
public:
    Md5Stream();  // IoError when OpenSSL cannot give a context
    ~Md5Stream();
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;
    void update(const void* data, std::size_t size);
    void reset();
    // The digest of what was given since the start or the last reset; reset before reuse.
    std::vector<std::uint8_t> finish();
    // The same as 32 lower-case hexadecimal digits.
    std::string finish_hex();

private:
    void* m_context;
};

}  // namespace engine::files
