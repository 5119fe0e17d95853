#pragma once
// The remote of "publish upload", reached through rclone run as a child process with an
// argument vector. The remote ("name:folder", or any remote spelling rclone takes) and its
// configuration come from the options; neither is ever printed, since a remote given inline
// may hold credentials.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/upload/ProcessRunner.h"

namespace tools::upload {

struct RcloneOptions {
    std::string program = "rclone";
    std::string config;              // --config FILE when given
    std::vector<std::string> extra;  // more rclone options, before the command's own
    std::string remote;              // "name:folder"
    double timeout_seconds = 1800;   // one rclone run
};

class Rclone {
public:
    explicit Rclone(RcloneOptions options);

    // Every file below the remote folder with its size; empty when the folder does not exist.
    std::map<std::string, std::int64_t> list();
    // A file's bytes; nothing when it does not exist. At most `max_bytes`.
    std::optional<std::string> cat(const std::string& path, std::size_t max_bytes);
    // Copies the files `paths` (relative) from `local_folder` to the same paths below the remote
    // folder, whatever the remote holds there.
    void copy(const std::string& local_folder, const std::vector<std::string>& paths);
    // path -> MD5 of the remote's copies: the remote's own hashes, downloaded and hashed for
    // the files it has none for. A file missing on the remote is missing from the answer.
    std::map<std::string, std::string> md5(const std::vector<std::string>& paths);
    void remove(const std::vector<std::string>& paths);

private:
    ProcessResult run(const std::string& command, std::vector<std::string> args, const std::string& files_from,
                      std::size_t max_output = 64u * 1024 * 1024);
    std::string remote_path(const std::string& path) const;
    std::map<std::string, std::string> md5sum(const std::vector<std::string>& paths, bool download);

    RcloneOptions m_options;
};

}  // namespace tools::upload
