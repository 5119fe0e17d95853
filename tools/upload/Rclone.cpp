/*
 * Turns file operations on a remote folder into rclone runs and reads what they print back as maps
 * or text. The operations build their arguments with remote_path, pass a file list as a temporary
 * PathsFile where one is needed, and go through run, which adds the shared options and replaces
 * the remote's name in the output. The exit code then decides between a result, an empty answer
 * and fail, which throws with the last line of standard error. The options are the only state
 * kept, so no call depends on an earlier one.
 */
#include "tools/upload/Rclone.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "engine/fs/Files.h"
#include <nlohmann/json.hpp>
#include "game/update/ResourceList.h"

namespace tools::upload {

namespace {

// A list of paths for --files-from-raw, removed with the object.
class PathsFile {
public:
    explicit PathsFile(const std::vector<std::string>& paths) {
        const char* folder = std::getenv("TMPDIR");
        m_path = std::string(folder && *folder ? folder : "/tmp") + "/publish-upload-XXXXXX";
        // mkstemp writes the unique name over the X's in m_path itself, which is why it gets
        // data(). The descriptor is closed at once because the text is written by name below.
        int fd = ::mkstemp(m_path.data());
        if (fd < 0)
            throw std::runtime_error("cannot make a temporary file in " +
                                     std::filesystem::path(m_path).parent_path().string());
        ::close(fd);
        std::string text;
        // One path per line, each line ended, so a path must not hold a line end itself: it would
        // be read as two files.
        for (const auto& path : paths) text += path + "\n";
        engine::files::write_atomic(m_path, text);
    }
    ~PathsFile() { ::unlink(m_path.c_str()); }
    // A copy would unlink the same file in its own destructor while the other object still hands
    // out the path.
    PathsFile(const PathsFile&) = delete;
    PathsFile& operator=(const PathsFile&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Accepts exactly 32 lowercase hex digits. An empty hash or a word in its place fails, and md5sum
// then treats the file as one without a hash.
bool is_md5(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

Rclone::Rclone(RcloneOptions options) : m_options(std::move(options)) {
    // remote_path reads the last character of the remote, which needs a remote that is not empty.
    if (m_options.remote.empty()) throw std::invalid_argument("no remote given");
}

// Joins with a "/" unless the remote already ends in a separator: "name:folder" and "a/b" give
// "name:folder/a/b", while "name:" and "a/b" give "name:a/b". An empty path means the remote
// folder itself.
std::string Rclone::remote_path(const std::string& path) const {
    const std::string& remote = m_options.remote;
    if (path.empty()) return remote;
    char last = remote.back();
    return remote + (last == ':' || last == '/' ? "" : "/") + path;
}

ProcessResult Rclone::run(const std::string& command, std::vector<std::string> args, const std::string& files_from,
                          std::size_t max_output) {
    std::vector<std::string> argv = {m_options.program};
    // The resulting order is program, --config, extra options, command, the command's arguments,
    // file list. Each part is its own argument, so spaces in a path or option need no quoting.
    if (!m_options.config.empty()) argv.insert(argv.end(), {"--config", m_options.config});
    argv.insert(argv.end(), m_options.extra.begin(), m_options.extra.end());
    argv.push_back(command);
    argv.insert(argv.end(), args.begin(), args.end());
    if (!files_from.empty()) argv.insert(argv.end(), {"--files-from-raw", files_from});
    ProcessOptions options;
    options.timeout_seconds = m_options.timeout_seconds;
    options.max_output = max_output;
    ProcessResult result = run_process(argv, options);
    // rclone names the remote in its errors; an inline remote may carry credentials.
    for (std::string* text : {&result.err, &result.out})
        for (std::size_t at = 0; (at = text->find(m_options.remote, at)) != std::string::npos;)
            text->replace(at, m_options.remote.size(), "<remote>");
    return result;
}

namespace {
[[noreturn]] void fail(const std::string& what, const ProcessResult& result) {
    // A child that was stopped also has an exit code, such as 143 for SIGTERM (128 + 15), so the
    // timeout and the size cap are tested first to give the real cause.
    std::string reason = result.timed_out          ? "it did not finish in time"
                         : result.output_too_large ? "it printed more than expected"
                                                   : "exit status " + std::to_string(result.exit_code);
    std::string err = result.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    // Keeps only the last line. The trailing line ends had to go first: with "a\nb\n" the search
    // would otherwise find the final one and leave nothing instead of "b".
    if (auto line = err.rfind('\n'); line != std::string::npos) err = err.substr(line + 1);
    throw std::runtime_error("rclone " + what + " failed (" + reason + ")" +
                             (err.empty() ? "" : ": " + resource_list::printable(err)));
}
}  // namespace

std::map<std::string, std::int64_t> Rclone::list() {
    auto result = run("lsjson", {"-R", "--files-only", "--no-mimetype", "--no-modtime", remote_path("")}, {});
    std::map<std::string, std::int64_t> files;
    // rclone exits with 3 when a directory is not found. A first upload meets this, so it counts
    // as an empty remote and not as a failure.
    if (result.exit_code == 3) return files;  // the folder does not exist yet
    if (result.exit_code != 0) fail("lsjson", result);
    // The output is capped in size; the depth is capped here (a list of flat objects is 2 deep).
    auto depth_cap = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > 4) throw std::runtime_error("rclone lsjson answered with deeper JSON than a list of files");
        return true;
    };
    // The false turns off parse exceptions: broken JSON gives a discarded value, which is no array
    // and so ends in the error below.
    auto tree = nlohmann::json::parse(result.out, depth_cap, false);
    if (!tree.is_array()) throw std::runtime_error("rclone lsjson did not answer with a list");
    for (const auto& item : tree) {
        if (!item.is_object() || !item.contains("Path") || !item["Path"].is_string() || !item.contains("Size") ||
            !item["Size"].is_number_integer())
            throw std::runtime_error("rclone lsjson answered with an entry without path or size");
        files[item["Path"].get<std::string>()] = item["Size"].get<std::int64_t>();
    }
    return files;
}

std::optional<std::string> Rclone::cat(const std::string& path, std::size_t max_bytes) {
    auto result = run("cat", {remote_path(path)}, {}, max_bytes);
    // rclone's codes for a missing directory (3) and a missing file (4) both mean there is nothing
    // to read. Other failures throw, so a caller can tell an absent file from an unreachable
    // remote.
    if (result.exit_code == 3 || result.exit_code == 4) return std::nullopt;
    if (result.exit_code != 0) fail("cat", result);
    return result.out;
}

void Rclone::copy(const std::string& local_folder, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    // Must outlive the run below, since rclone opens the file by name and the destructor removes
    // it.
    PathsFile list(paths);
    // We chose what to send: no size and time comparison may skip one.
    auto result = run("copy", {"--ignore-times", "--no-traverse", local_folder, remote_path("")}, list.path());
    if (result.exit_code != 0) fail("copy", result);
}

std::map<std::string, std::string> Rclone::md5sum(const std::vector<std::string>& paths, bool download) {
    PathsFile list(paths);
    std::vector<std::string> args = {remote_path("")};
    if (download) args.push_back("--download");
    auto result = run("md5sum", args, list.path());
    // Without --download a remote without MD5s fails or prints empty hashes: those files are
    // then hashed by download.
    if (download && result.exit_code != 0) fail("md5sum --download", result);
    std::map<std::string, std::string> found;
    resource_list::for_each_line(result.out, [&](std::string_view line) {
        // A line is the hash, two spaces and the path, so a full hash puts the gap at 32 and the
        // path at 34. The first gap is taken, which leaves double spaces within a path alone.
        auto gap = line.find("  ");
        if (gap == std::string_view::npos || !is_md5(line.substr(0, gap))) return;
        found[std::string(line.substr(gap + 2))] = std::string(line.substr(0, gap));
    });
    return found;
}

std::map<std::string, std::string> Rclone::md5(const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    // The exit code of this first pass is not checked. Whatever it could not hash is simply not in
    // the map and goes to the second pass, where a failure throws.
    auto found = md5sum(paths, false);
    std::vector<std::string> unhashed;
    for (const auto& path : paths)
        if (!found.count(path)) unhashed.push_back(path);
    if (!unhashed.empty()) {
        auto downloaded = md5sum(unhashed, true);
        found.insert(downloaded.begin(), downloaded.end());
    }
    return found;
}

void Rclone::remove(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    PathsFile list(paths);
    // rclone's delete without a file list removes everything below the folder, so the list must
    // always go with it.
    auto result = run("delete", {remote_path("")}, list.path());
    if (result.exit_code != 0) fail("delete", result);
}

}  // namespace tools::upload
