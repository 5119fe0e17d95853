/*
 * Reads, writes, hashes and tidies files directly through POSIX calls, turning failures into
 * IoError through fail. A whole-file write goes through a StagedFile: a temporary file is created
 * beside the target, filled with append, then synced, closed and renamed over it, and last the
 * folder is synced so that the new name lasts. The batch variants leave out some of those syncs,
 * and their caller supplies them with sync_folder or sync_file_system. The names made by
 * create_temporary are a format that remove_abandoned_temporaries parses, so the two must change
 * together. Digests run over one MD5 algorithm object shared by the process, with a context for
 * each stream.
 */
#include "engine/fs/Files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <random>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <utility>

#include "engine/core/Errors.h"

namespace engine::files {

namespace {

// A block that stays in the core's own cache between read(2) and the digest: larger blocks
// (1 MiB) spill to memory and are slower; much smaller ones cost system calls.
constexpr std::size_t kHashBlock = 64 << 10;

std::string reason(int error) { return std::error_code(error, std::system_category()).message(); }

// The error number is a parameter because the string work here could change errno. Being noreturn,
// it lets functions such as create_temporary end in a call to it without a return value.
[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw IoError(what + " " + path + ": " + reason(error));
}

// Closes a descriptor on every path out of a function.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same number twice, and by the second time it could belong to a file
    // opened elsewhere.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // Closes now and reports close(2)'s error, which can be the first sign of a failed write.
    int close_checked() {
        int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

// O_CLOEXEC keeps the descriptor out of programs the process starts with exec. The caller owns the
// result and wraps it in a Descriptor.
int open_for_reading(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail("cannot open", path, errno);
    return fd;
}

// Reads up to `size` bytes, retrying interrupted calls; returns 0 at the end of the file.
std::size_t read_some(int fd, void* buffer, std::size_t size, const std::string& path) {
    for (;;) {
        ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) fail("cannot read", path, errno);
    }
}

// The buffer starts one byte larger than the reported size, so an unchanged file needs no
// regrowth: for 10 bytes it holds 11, the first read gets 10, and the second finds the end through
// the spare byte. Files that report size 0 but have content, as under /proc, start at 4096 bytes.
template <class Container>
Container read_whole(const std::string& path) {
    Descriptor fd(open_for_reading(path));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("cannot read", path, errno);
    // Opening a folder read-only succeeds, so it has to be refused here.
    if (S_ISDIR(info.st_mode)) fail("cannot read", path, EISDIR);
    Container data;
    // The size is a hint only: the file may change while it is read.
    std::size_t capacity = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096;
    data.resize(capacity);
    std::size_t used = 0;
    for (;;) {
        // A read into zero bytes of room returns 0, which would pass for the end of the file; the
        // buffer must therefore grow before the read, not after it.
        if (used == data.size()) data.resize(data.size() * 2);
        std::size_t got = read_some(fd.get(), data.data() + used, data.size() - used, path);
        if (got == 0) break;
        used += got;
    }
    data.resize(used);
    return data;
}

// write(2) may take fewer bytes than asked. If it takes 4 of 10, the next round offers the other 6
// from data + 4.
void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path, errno);
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

// The result can be opened as it stands: "a.txt" gives ".", "/a.txt" gives "/" and "d/a.txt" gives
// "d".
std::string folder_for(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The process id separates running processes, the atomic counter separates calls within one, and
// the random part avoids names left by an earlier process that had the same id. The generator is
// one per thread and so needs no lock.
std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 random{
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-";
    // sizeof counts the terminating zero of the alphabet, so 1 is taken off to choose among its 36
    // characters.
    for (int i = 0; i < 8; ++i) suffix += kAlphabet[random() % (sizeof(kAlphabet) - 1)];
    return suffix;
}

// Creates a new temporary file beside `path` (hidden, unique, never an existing file).
int create_temporary(const std::string& path, std::string& temporary) {
    auto slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Stay well inside the 255-byte limit of a file name.
    if (name.size() > 200) name.resize(200);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The longest name is 236 bytes: a dot, 200 of the name, 5 for ".tmp-", 10 digits of
        // process id, a dash, 10 digits of counter, a dash and 8 random characters.
        temporary = folder + "." + name + ".tmp-" + unique_suffix();
        // O_EXCL makes the call fail when the name exists, even as a symbolic link, so no other
        // file is opened or overwritten. The umask narrows the 0666.
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        // A taken name or an interrupted call gets another attempt with a fresh suffix; other
        // errors would only repeat, so they end the loop at once.
        if (errno != EEXIST && errno != EINTR) fail("cannot create a temporary file for", path, errno);
    }
    fail("cannot create a temporary file for", path, EEXIST);
}

// `path` serves only the error messages, which name the file being stored rather than its folder.
void sync_folder(const std::string& folder, const std::string& path) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open the folder of", path, errno);
    Descriptor guard(fd);
    // Some file systems cannot sync a folder; the rename itself has happened by then.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) fail("cannot sync the folder of", path, errno);
}

// When append or commit throws, the temporary file is removed and the target keeps its old
// content.
void write_atomic_bytes(const std::string& path, const char* data, std::size_t size) {
    StagedFile staged(path);
    staged.append(data, size);
    staged.commit();
}

const EVP_MD* md5_algorithm() {
    // Fetched once: an implicit fetch on every digest costs a provider lookup.
    static EVP_MD* algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
    // The static is initialised once even when several threads arrive together, and the algorithm
    // is never freed, so the pointer stays valid for every stream.
    if (!algorithm) throw IoError("MD5 is not available from OpenSSL");
    return algorithm;
}

}  // namespace

StagedFile::StagedFile(std::string target) : m_target(std::move(target)) {
    if (m_target.empty()) throw IoError("cannot write a file with an empty path");
    m_fd = create_temporary(m_target, m_temporary);
    // Keep the permissions of the file being replaced (a private file stays private).
    struct stat old {};
    if (::stat(m_target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(m_fd, old.st_mode & 07777) != 0) {
        // The constructor is about to throw, so no destructor will run and the temporary file must
        // be removed here. errno is saved first because close and unlink can change it.
        const int error = errno;
        discard();
        fail("cannot set the permissions of", m_temporary, error);
    }
}

StagedFile StagedFile::reopen(std::string target, std::string path) {
    if (target.empty() || path.empty()) throw IoError("cannot write a file with an empty path");
    StagedFile staged;
    staged.m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (staged.m_fd < 0) fail("cannot open the staged file", path, errno);
    staged.m_target = std::move(target);
    staged.m_temporary = std::move(path);
    // Set before the next call that can fail: if lseek does, the destructor closes the file but
    // leaves its bytes on disk.
    staged.m_kept = true;
    // Seeking to the end does two jobs: it yields the size already held, and it places the next
    // append after those bytes instead of over them.
    const off_t end = ::lseek(staged.m_fd, 0, SEEK_END);
    if (end < 0) fail("cannot read", staged.m_temporary, errno);
    staged.m_size = end;
    return staged;
}

// The source is left with descriptor -1, so its destructor cannot close the file that now belongs
// here.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_temporary(std::move(other.m_temporary)),
      m_companion(std::move(other.m_companion)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_size(other.m_size),
      m_kept(other.m_kept) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        // What this object held ends as its destructor would end it: a kept file is closed and
        // stays on disk, another is removed.
        if (m_kept && m_fd >= 0) ::close(std::exchange(m_fd, -1));
        else discard();
        m_target = std::move(other.m_target);
        m_temporary = std::move(other.m_temporary);
        m_companion = std::move(other.m_companion);
        m_fd = std::exchange(other.m_fd, -1);
        m_size = other.m_size;
        m_kept = other.m_kept;
    }
    return *this;
}

StagedFile::~StagedFile() {
    if (m_kept) {
        if (m_fd >= 0) ::close(m_fd);
        return;
    }
    discard();
}

// pread leaves the file position alone, so reading back does not disturb where append writes next.
// The count is below `size` only when the file ends first: 100 bytes asked at offset 30 of a
// 50-byte file give 20.
std::size_t StagedFile::read_at(std::int64_t offset, void* data, std::size_t size) const {
    if (m_fd < 0) throw IoError("cannot read " + m_target + ": the staged file is closed");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got =
            ::pread(m_fd, static_cast<char*>(data) + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", m_temporary, errno);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void StagedFile::append(const void* data, std::size_t size) {
    if (m_fd < 0) throw IoError("cannot write " + m_target + ": the staged file is closed");
    write_all(m_fd, static_cast<const char*>(data), size, m_temporary);
    // Reached only when every byte was written; after a failed append the file may hold more than
    // m_size says.
    m_size += static_cast<std::int64_t>(size);
}

void StagedFile::truncate() {
    if (m_fd < 0) throw IoError("cannot write " + m_target + ": the staged file is closed");
    // Without the seek the next write would land at the old position and leave a gap of zeros
    // before it.
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0) fail("cannot truncate", m_temporary, errno);
    m_size = 0;
}

void StagedFile::sync_data() const {
    if (m_fd >= 0) ::fdatasync(m_fd);
}

std::string StagedFile::folder() const { return folder_for(m_target); }

void StagedFile::start_writeback() const {
    // Offset 0 with length 0 means the whole file. This makes nothing durable, since neither the
    // file's metadata nor the disk's own cache is flushed; a later sync is still needed.
    if (m_fd >= 0) ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// When only the folder's sync fails, this throws although the target already has its new content.
void StagedFile::commit() {
    commit_in_folder();
    sync_folder(folder_for(m_target), m_target);
}

void StagedFile::commit_in_folder() { rename_into_place(true); }

void StagedFile::commit_synced() { rename_into_place(false); }

// The order matters: the bytes must be on disk before the name points to them, or a crash could
// leave the target empty or partial. With `sync` false the caller has already seen to that with
// sync_file_system.
void StagedFile::rename_into_place(bool sync) {
    if (m_fd < 0) throw IoError("cannot write " + m_target + ": the staged file is closed");
    try {
        if (sync && ::fsync(m_fd) != 0) fail("cannot sync", m_temporary, errno);
        // The member gives up the descriptor before close, which releases the number even when it
        // reports an error; discard in the handler must not close it again.
        const int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0) fail("cannot write", m_temporary, errno);
        if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) fail("cannot replace", m_target, errno);
    } catch (...) {
        // This removes the temporary file even when it came from reopen, so a failed commit leaves
        // nothing to resume from. The companion is not touched.
        discard();
        throw;
    }
    // The name no longer belongs to this object; cleared, it keeps the destructor from unlinking a
    // file that may later be created under it.
    m_temporary.clear();
    if (!m_companion.empty()) ::unlink(m_companion.c_str());
}

void StagedFile::discard() {
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    if (!m_temporary.empty()) ::unlink(m_temporary.c_str());
    m_temporary.clear();
}

void sync_folder(const std::string& folder) { sync_folder(folder, folder); }

// The descriptor only tells syncfs which file system is meant, so any folder on it would do. An
// empty name stands for the current folder, as parent_of returns for a bare file name.
void sync_file_system(const std::string& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open the folder", folder, errno);
    Descriptor guard(fd);
    if (::syncfs(fd) != 0) fail("cannot sync the file system of", folder, errno);
}

// stat follows symbolic links, so a link to nothing counts as absent. Any other failure, such as a
// parent folder that may not be searched, also gives false.
bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool is_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string read_text(const std::string& path) { return read_whole<std::string>(path); }

std::vector<std::uint8_t> read_bytes(const std::string& path) { return read_whole<std::vector<std::uint8_t>>(path); }

// For "a/b/c" where only "a" exists, mkdir of "a/b/c" fails with ENOENT and its end, 5, is noted;
// mkdir of "a/b" succeeds and stops the climb; the second loop then creates "a/b/c". An empty path
// or "/" does nothing.
void create_directories(const std::string& path) {
    // From the deepest folder up to the first that exists, then back down: a file's folder
    // usually lies in one that exists, and this is then one call, not two for every level.
    auto existing_folder = [](const std::string& prefix, int error) {
        if (error != EEXIST) return false;
        // mkdir also reports EEXIST for a plain file or a dangling link of that name, so only a
        // stat that shows a folder counts as success.
        struct stat info {};
        if (::stat(prefix.c_str(), &info) != 0) fail("cannot create the folder", prefix, error);
        if (!S_ISDIR(info.st_mode)) fail("cannot create the folder", prefix, ENOTDIR);
        return true;
    };
    std::vector<std::size_t> missing;  // ends of the prefixes still to create, deepest first
    std::size_t end = path.size();
    for (;;) {
        while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" and "a//b" name the same folders
        if (end == 0 || (end == 1 && path[0] == '/')) break;
        const std::string prefix = path.substr(0, end);
        if (::mkdir(prefix.c_str(), 0777) == 0) break;
        const int error = errno;
        if (existing_folder(prefix, error)) break;
        // Only ENOENT means that a parent is missing. Any other error, such as a refused
        // permission, would not be cured by climbing and is reported for this prefix.
        const std::size_t slash = error == ENOENT ? path.rfind('/', end - 1) : std::string::npos;
        if (slash == std::string::npos) fail("cannot create the folder", prefix, error);
        missing.push_back(end);
        end = slash;
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        const std::string prefix = path.substr(0, *at);
        // Another thread or process may have created the folder since the climb, so one that is
        // already there is accepted.
        if (::mkdir(prefix.c_str(), 0777) != 0 && !existing_folder(prefix, errno))
            fail("cannot create the folder", prefix, errno);
    }
}

void write_atomic(const std::string& path, std::string_view content) {
    write_atomic_bytes(path, content.data(), content.size());
}

void write_atomic(const std::string& path, const std::vector<std::uint8_t>& content) {
    write_atomic_bytes(path, reinterpret_cast<const char*>(content.data()), content.size());
}

void remove(const std::string& path) {
    if (::remove(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove", path, errno);
}

std::size_t remove_abandoned_temporaries(const std::string& folder, const std::vector<std::string>& names) {
    if (names.empty()) return 0;
    // Names as create_temporary shortens them; a set, for folders of many files.
    std::set<std::string, std::less<>> wanted;
    for (const auto& name : names) wanted.insert(name.size() > 200 ? name.substr(0, 200) : name);
    DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!listing) return 0;
    std::vector<std::string> abandoned;
    while (const dirent* entry = ::readdir(listing)) {
        // ".<name>.tmp-<pid>-<counter>-<8 letters or digits>", as create_temporary names them.
        const std::string_view text(entry->d_name);
        // The last marker is the one that counts, since the file's own name may contain ".tmp-"
        // too.
        const auto marker = text.rfind(".tmp-");
        if (text.size() < 2 || text[0] != '.' || marker == std::string_view::npos || marker < 2) continue;
        const std::string_view name = text.substr(1, marker - 1);
        if (wanted.find(name) == wanted.end()) continue;
        // For ".a.bin.tmp-1234-0-abcd1234" the marker is at 6, the name is "a.bin" and the suffix
        // "1234-0-abcd1234"; its dashes are at 4 and 6, which leaves 15 - 6 - 1 = 8 characters at
        // the end.
        const std::string_view suffix = text.substr(marker + 5);
        const auto dash = suffix.find('-');
        const auto second = dash == std::string_view::npos ? dash : suffix.find('-', dash + 1);
        if (dash == 0 || second == std::string_view::npos || second == dash + 1 || suffix.size() - second - 1 != 8)
            continue;
        auto all_of = [](std::string_view part, bool letters) {
            for (char c : part)
                if (!((c >= '0' && c <= '9') || (letters && c >= 'a' && c <= 'z'))) return false;
            return true;
        };
        // Anything that departs from the pattern is left alone, as it may be someone's own file.
        // The process id may have at most 9 digits, so the sum below cannot overflow.
        if (!all_of(suffix.substr(0, dash), false) || !all_of(suffix.substr(dash + 1, second - dash - 1), false) ||
            !all_of(suffix.substr(second + 1), true) || dash > 9)
            continue;
        long long pid = 0;
        for (char c : suffix.substr(0, dash)) pid = pid * 10 + (c - '0');
        if (pid <= 0 || pid > 0x7fffffff) continue;
        // A live process (ours included) may still be writing it.
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        // The name is copied because the next readdir may overwrite the entry. Deleting waits
        // until the listing is closed, so the folder does not change while it is read.
        abandoned.emplace_back(text);
    }
    ::closedir(listing);
    std::size_t removed = 0;
    for (const auto& name : abandoned) {
        const std::string path = folder.empty() ? name : folder + "/" + name;
        // A file that cannot be removed is left out of the count and does not stop the others.
        removed += ::unlink(path.c_str()) == 0;
    }
    return removed;
}

std::int64_t file_size(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) fail("cannot read the size of", path, errno);
    if (S_ISDIR(info.st_mode)) fail("cannot read the size of", path, EISDIR);
    return static_cast<std::int64_t>(info.st_size);
}

std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::vector<std::uint8_t> md5_file(const std::string& path) {
    Md5Stream md5;
    Descriptor fd(open_for_reading(path));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("cannot read", path, errno);
    if (S_ISDIR(info.st_mode)) fail("cannot read", path, EISDIR);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // A small file needs no full block; the buffer is never larger than one block.
    std::size_t block = kHashBlock;
    // A 1000-byte file gets a 5096-byte buffer: one read takes it all and the next finds the end.
    // A file that grows meanwhile is still read whole, in more rounds.
    if (info.st_size >= 0 && static_cast<std::uint64_t>(info.st_size) < kHashBlock)
        block = static_cast<std::size_t>(info.st_size) + 4096;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[block]);

    for (;;) {
        std::size_t got = read_some(fd.get(), buffer.get(), block, path);
        if (got == 0) break;
        md5.update(buffer.get(), got);
    }
    return md5.finish();
}

std::string md5_file_hex(const std::string& path) { return to_hex_lower(md5_file(path)); }

std::vector<std::uint8_t> md5_bytes(const void* data, std::size_t size) {
    // An empty vector may give a null pointer, so OpenSSL is handed a valid address instead; with
    // size 0 nothing is read from it.
    static const unsigned char kNothing = 0;
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data ? data : &kNothing, size, digest.data(), &length, md5_algorithm(), nullptr) != 1)
        throw IoError("MD5 digest failed");
    // The buffer has room for OpenSSL's largest digest; MD5 fills 16 bytes, and the rest is cut
    // off.
    digest.resize(length);
    return digest;
}

Md5Stream::Md5Stream() : m_context(EVP_MD_CTX_new()) {
    if (!m_context) throw IoError("cannot start an MD5 digest");
    reset();
}

Md5Stream::~Md5Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context)); }

void Md5Stream::reset() {
    if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_context), md5_algorithm(), nullptr) != 1)
        throw IoError("cannot start an MD5 digest");
}

void Md5Stream::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), data, size) != 1) throw IoError("MD5 digest failed");
}

std::vector<std::uint8_t> Md5Stream::finish() {
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_context), digest.data(), &length) != 1)
        throw IoError("MD5 digest failed");
    digest.resize(length);
    return digest;
}

std::string Md5Stream::finish_hex() { return to_hex_lower(finish()); }

std::string to_hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // The high half of the byte comes first: 0xaf gives 10 and 15, hence "af", and 0x05 keeps its
    // leading zero as "05".
    for (std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

}  // namespace engine::files
