#pragma once
// Keeps single files of the on-demand resource set current. A path is current when the MD5
// recorded in the preferences store at its last download (key: the path itself) equals the MD5
// of the on-demand list "Version_async.txt"; otherwise it is downloaded (at most six attempts,
// waiting 2 to 64 s of game time between them), checked against the list's MD5, written whole
// into the on-demand folder and recorded. Concurrent requests for one path share one download
// through DownLoadingList. Every operation is a task on the main thread.
// When the deployment holds list-signing keys, the list is taken only with its signed metadata
// (SignedListFetch; a refused list counts as one that could not be fetched), an accepted list
// replaces the entries of the one before, and each file must also have its signed size and
// SHA-256.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/async/Task.h"
#include "game/update/ListMetadata.h"
#include "game/update/ResItem.h"

class VersionMgr_Async {
public:
    // The one instance, created on first use and never replaced.
    static VersionMgr_Async& instance();

    engine::Task<> MakeSureLocalLatest(std::string path);
    engine::Task<> GetAllCDNItems();

    // Paths whose download runs now.
    std::vector<std::string> DownLoadingList;

    // Why a path of the on-demand list may not name a file in the on-demand folder, or nothing.
    static std::optional<std::string> path_problem(const std::string& path);
    // Attempts one download makes at most, and the wait after failed attempt n (1-based).
    static constexpr int kMaxAttempts = 6;
    static double retry_wait_seconds(int attempt);

private:
    friend struct SystemTestAccess;
    static void ResetForTests();
    VersionMgr_Async() = default;
    engine::Task<bool> CheckIsNew(std::string path, std::string md5);
    engine::Task<> Download(std::string path);
    bool WriteUpdateFileToDisk(const std::string& fileName, const std::vector<std::uint8_t>& bytes);
    bool IsDownloading(const std::string& path) const;

    std::map<std::string, ResItem> cdnResItems;
    // The signed metadata of the list the entries came from; absent without list signing.
    std::shared_ptr<const list_metadata::ListMetadata> m_listMetadata;
};
