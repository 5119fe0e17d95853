#pragma once
// What "publish upload" does to a remote, decided before anything is sent. The order keeps
// every client safe: a client that reads any list the remote serves meanwhile finds every file
// it names.
//   1. files the remote lacks (new files, patches);
//   2. files the remote holds with other bytes (names that kept their name but changed);
//   3. the top files, one at a time: the patch index, the signed metadata, the list last.
// Each group is verified by MD5 on the remote before the next step. A file is written under
// its own name: the remote must replace a file whole (object stores and CDN origins do; a
// WebDAV or SFTP server must write to a temporary file and rename it), so that a reader meets
// the old bytes or the new ones. Then:
//   4. top files the remote holds that this publication has none of (they would not match);
//   5. the history manifest of this publication;
//   6. with pruning, what no manifest of the last K publications names (never what the list
//      the remote served before still names).
// A manifest lists every file one publication needs; the remote keeps them below kHistoryFolder.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tools::upload {

inline constexpr std::string_view kHistoryFolder = ".upload-history";
inline constexpr std::string_view kManifestMagic = "tv-upload-manifest 1";
inline constexpr std::size_t kMaxManifestBytes = 32u * 1024 * 1024;

struct LocalFile {
    std::string path;  // below the published folder, and below the remote folder
    std::string md5;
    std::int64_t size = 0;
};

struct Publication {
    std::string list_name;
    std::string version;
    std::vector<LocalFile> payload;  // the list's files and the index's patches
    std::vector<LocalFile> top;      // index, metadata, list: in upload order
};

struct RemoteState {
    std::map<std::string, std::int64_t> files;  // every file below the remote folder, with its size
    // path -> MD5 as the list and the patch index the remote serves now name them
    std::map<std::string, std::string> named;
    // Every manifest's number, and the files of those read (the newest ones).
    std::vector<long long> manifests;
    std::map<long long, std::set<std::string>> manifest_files;
};

struct Plan {
    std::vector<LocalFile> new_files;
    std::vector<LocalFile> changed_files;
    std::vector<LocalFile> top;
    std::vector<std::string> stale_top;  // deleted after the list
    std::string manifest_path;
    std::string manifest_text;
    std::vector<std::string> prune;  // deleted last, with pruning
    std::vector<std::string> purge;  // paths whose bytes changed in place, for the purge hook
};

// The top files a publication of `list_name` may have, in upload order.
std::vector<std::string> top_file_names(const std::string& list_name);

// `keep_publications` 0: no pruning; otherwise at least 2 (this one and the one before).
// The caller reads the files of the newest keep_publications - 1 manifests into the state.
Plan plan_upload(const Publication& publication, const RemoteState& remote, int keep_publications);

// "<folder>/00000042.txt"
std::string manifest_path(long long number);
// The number of a manifest path, or nothing for any other path.
std::optional<long long> manifest_number(std::string_view path);
std::string manifest_text(const Publication& publication);
// The files a manifest names; std::runtime_error when it is not one.
std::set<std::string> read_manifest(std::string_view text);

}  // namespace tools::upload
