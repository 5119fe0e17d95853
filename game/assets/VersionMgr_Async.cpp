/*
 * Brings single files of the on-demand folder up to date against a downloaded list.
 * MakeSureLocalLatest compares the MD5 recorded in Prefs under the path with the list's entry, and
 * calls Download when they differ or no record exists. The list is read into cdnResItems on first
 * need and reused while that map is not empty. Download fetches, checks, writes and then records a
 * file, while its path stands on DownLoadingList so that other tasks can wait for it. Outcomes
 * show in the log and in the Prefs record; the caller gets no result.
 */
#include "game/assets/VersionMgr_Async.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/http/HttpClient.h"
#include "engine/http/HttpRequest.h"
#include "engine/log/Log.h"
#include "engine/prefs/Prefs.h"
#include "game/assets/AssetbundleLoader_Async.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "engine/fs/Sha256.h"
#include "game/launch/GameDefine.h"
#include "game/update/AcceptedListVersions.h"
#include "game/update/ListTrust.h"
#include "game/update/ResourceAddress.h"
#include "game/update/ResourceList.h"
#include "game/update/SignedListFetch.h"
#include "game/update/UpdateStore.h"

namespace {

// Applies to each attempt separately, not to the whole series of retries.
constexpr double kRequestTimeoutSeconds = 100;
// 64 << 20 is 67,108,864 bytes, or 64 MiB; it bounds the list request made without signing.
constexpr std::uint64_t kListMaxBytes = 64 << 20;
constexpr const char* kListName = "Version_async.txt";

// Removing an absent path does nothing, so Download can take its path off early and
// DownloadingMark can still run afterwards.
void remove_from(std::vector<std::string>& list, const std::string& path) {
    auto found = std::find(list.begin(), list.end(), path);
    if (found != list.end()) list.erase(found);
}

// Takes a path off DownLoadingList however the download ends (an error included), so no
// waiter hangs on it.
struct DownloadingMark {
    std::vector<std::string>& list;
    std::string path;
    ~DownloadingMark() { remove_from(list, path); }
};

}  // namespace

VersionMgr_Async& VersionMgr_Async::instance() {
    static VersionMgr_Async* the_instance = new VersionMgr_Async();  // lives for the process
    return *the_instance;
}

// Clears the state in memory only; the MD5 records in Prefs stay.
void VersionMgr_Async::ResetForTests() {
    auto& self = instance();
    self.cdnResItems.clear();
    self.m_listMetadata.reset();
    self.DownLoadingList.clear();
}

// Doubles with each failure: attempts 1, 2 and 3 give 2, 4 and 8 seconds.
double VersionMgr_Async::retry_wait_seconds(int attempt) { return std::pow(2.0, attempt); }

std::optional<std::string> VersionMgr_Async::path_problem(const std::string& path) {
    return resource_list::relative_path_problem(path);
}

bool VersionMgr_Async::IsDownloading(const std::string& path) const {
    return std::find(DownLoadingList.begin(), DownLoadingList.end(), path) != DownLoadingList.end();
}

engine::Task<> VersionMgr_Async::MakeSureLocalLatest(std::string path) {
    auto& prefs = engine::Prefs::store();
    if (prefs.has(path)) {
        std::string recorded = prefs.get(path).value_or("");
        // True means the record equals the list's MD5, so nothing is fetched.
        if (co_await CheckIsNew(path, recorded)) co_return;
        co_await Download(path);
        co_return;
    }
    if (IsDownloading(path)) {
        Debug::LogError("DLR：正在下载：" + path);
        // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
        std::function<bool()> downloading = [this, path] { return IsDownloading(path); };
        co_await engine::wait_while(std::move(downloading));
        co_return;
    }
    co_await Download(path);
}

engine::Task<bool> VersionMgr_Async::CheckIsNew(std::string path, std::string md5) {
    // A failed list request leaves the map empty; the answer is then false, and Download asks for
    // the list once more.
    if (cdnResItems.empty()) co_await GetAllCDNItems();
    auto found = cdnResItems.find(path);
    // A path the list does not name counts as not current, but Download then returns without
    // fetching, so the local copy remains as it was.
    co_return found != cdnResItems.end() && found->second.res_md5 == md5;
}

engine::Task<> VersionMgr_Async::Download(std::string path) {
    if (IsDownloading(path)) co_return;
    Debug::LogError("DLR：开始下载：" + path);
    if (cdnResItems.empty()) {
        co_await GetAllCDNItems();
        // Another request for the path may have started its download while the list came:
        // share it rather than fetch the file twice.
        if (IsDownloading(path)) {
            Debug::LogError("DLR：正在下载：" + path);
            std::function<bool()> downloading = [this, path] { return IsDownloading(path); };
            co_await engine::wait_while(std::move(downloading));
            co_return;
        }
    }
    auto found = cdnResItems.find(path);
    if (found == cdnResItems.end()) co_return;
    // ...or it may already have finished it: the record then matches the list.
    if (auto& prefs = engine::Prefs::store(); prefs.has(path) && prefs.get(path) == found->second.res_md5) co_return;
    const ResItem item = found->second;  // a later list reading may replace the entry
    const std::string md5 = item.res_md5.value_or("");
    const auto metadata = m_listMetadata;  // and the metadata it came with

    // No co_await lies between the last IsDownloading check and this line, so no other task on the
    // same thread can enter the path in between.
    DownLoadingList.push_back(path);
    DownloadingMark mark{DownLoadingList, path};
    int retryCount = 0;
    bool transferred = false;
    bool stored = false;
    // Counts from 0 to 5, which allows six requests; a stored, or merely transferred, file ends
    // the loop earlier.
    while (retryCount <= 5 && !transferred) {
        auto request = engine::HttpRequest::get(resource_address::file(item.res_url.value_or(""), md5));
        request->set_timeout(kRequestTimeoutSeconds);
        engine::http().send(request);
        co_await engine::until_done(request);
        std::string error = request->error();
        if (request->result() == engine::HttpResult::Success) {
            // The list's MD5, and with list signing the signed size and SHA-256, are the checks
            // the bytes get before they stand for the file.
            const auto& bytes = request->bytes();
            // The comparison is on text, so the list has to carry its MD5 in lower-case hex.
            std::string got = engine::files::to_hex_lower(engine::files::md5_bytes(bytes.data(), bytes.size()));
            std::optional<std::string> problem;
            if (got != md5) problem = "MD5 " + got + " differs from the list's " + md5;
            else if (metadata)
                problem = list_trust::file_problem(*metadata, path, static_cast<std::int64_t>(bytes.size()),
                                                   engine::files::sha256_bytes(bytes.data(), bytes.size()));
            if (!problem) {
                // Set before the write: a file that arrived intact but could not be stored is not
                // downloaded again by this loop.
                transferred = true;
                stored = WriteUpdateFileToDisk(AssetbundleLoader_Async::Download_Path_Async() + "/" + path, bytes);
                // Recorded only after the write succeeded. The other order could leave a record
                // for a file that is not on disk, and the next check would take it as current.
                if (stored) engine::Prefs::store().set(path, md5);
                break;
            }
            // A refused body joins the failure path below and is retried like a transport error.
            error = *problem;
            engine::Log::warning("On-demand: download of " + resource_list::printable(path) + " refused: " + error);
        }
        ++retryCount;
        Debug::LogError("下载失败（" + path + "），重试第 " + std::to_string(retryCount) + " 次: " + error);
        co_await engine::wait_seconds(retry_wait_seconds(retryCount));
    }
    // From here waiters may go on; the record, if there is one, was set before, so they find it.
    remove_from(DownLoadingList, path);
    if (stored) {
        Debug::LogError("下载成功：" + path);
    } else if (transferred) {
        Debug::LogError("下载失败（" + path + "），本地存储失败");
    } else {
        Debug::LogError("下载失败（" + path + "），多次尝试后仍未成功");
    }
}

bool VersionMgr_Async::WriteUpdateFileToDisk(const std::string& fileName, const std::vector<std::uint8_t>& bytes) {
    // The start-up update's store: the file's folder must lie inside the on-demand folder, and
    // that inside the data folder, whatever links stand below them.
    const std::string root = AssetbundleLoader_Async::Download_Path_Async();
    // The slash keeps sibling folders out: with the root "/d/async", "/d/async/ui/a" passes and is
    // stored as "ui/a", while "/d/async2/a" is refused.
    const std::string prefix = root + "/";
    if (DownloadConfig::downLoadPath.empty() || fileName.rfind(prefix, 0) != 0) {
        Debug::LogError("写入下载文件到磁盘时发生异常: \"" + resource_list::printable(fileName) +
                        "\" is not in the on-demand folder");
        return false;
    }
    UpdateStore store(
        root,
        [](const UpdateStore::Failure& failure) {
            Debug::LogError("写入下载文件到磁盘时发生异常: " + failure.reason);
            engine::Log::error("On-demand: a file could not be stored: " + failure.describe());
        },
        DownloadConfig::downLoadPath);
    // The reason for a failure has already been logged by the callback given to the store.
    if (!store.write(std::string_view(fileName).substr(prefix.size()), bytes)) return false;
    Debug::LogError("DLR：本地存储：" + fileName + "成功");
    return true;
}

engine::Task<> VersionMgr_Async::GetAllCDNItems() {
    const std::string base = GameDefine::ResURL_Async();
    std::optional<std::string> text;
    std::shared_ptr<const list_metadata::ListMetadata> metadata;
    if (SignedListFetch::enabled()) {
        // The lowest version allowed comes from the values kept in Prefs, to which the last line
        // of this method reports each accepted signed list.
        SignedListFetch fetch(base, kListName, AcceptedListVersions(engine::Prefs::store()).lowest_allowed(kListName),
                              GameDefine::settings().list_timeout_seconds);
        while (auto request = fetch.next_request()) co_await engine::until_done(request);
        if (fetch.outcome() == SignedListFetch::Outcome::Refused) {
            const std::string verdict = list_trust::verdict_name(fetch.result().verdict);
            Debug::LogError("On-demand list refused (" + verdict + "): " + fetch.result().reason);
            std::string warning = "On-demand: resource list ";
            warning.append(kListName).append(" refused (").append(verdict).append("): ").append(fetch.result().reason);
            engine::Log::warning(warning);
            // Returning before the map is touched keeps the entries and metadata of an earlier
            // list usable.
            co_return;
        }
        if (fetch.outcome() != SignedListFetch::Outcome::Accepted) {
            Debug::Log(fetch.error());
            co_return;
        }
        text = fetch.list_text();
        metadata = fetch.metadata();
        // The signed list stands alone: entries of an earlier one are not the signed ones.
        cdnResItems.clear();
        // Replaced in the same stretch as the entries, with no co_await until the parsing is done,
        // so a task that resumes later sees entries and metadata of one list.
        m_listMetadata = metadata;
    } else {
        auto request = engine::HttpRequest::get(resource_address::list(base + kListName));
        // The list is kept in memory: bounded in size and in time like the start-up lists.
        request->set_timeout(GameDefine::settings().list_timeout_seconds);
        request->set_max_body_bytes(kListMaxBytes);
        engine::http().send(request);
        co_await engine::until_done(request);
        if (request->result() != engine::HttpResult::Success) {
            Debug::Log(request->error());
            co_return;
        }
        text = request->text();
    }
    if (!text) co_return;
    std::vector<std::string_view> fields;
    resource_list::for_each_line(*text, [&](std::string_view line) {
        resource_list::split_fields(line, fields);
        std::string path(resource_list::field(fields, 0, line));
        std::string value(resource_list::field(fields, 1, line));
        // This line carries the resource version instead of a file, so no file can be listed under
        // the plain path "version".
        if (path == "version") {
            GameDefine::resVersion = value;
            return;
        }
        // The path later becomes part of a file name below the on-demand folder. A refused entry
        // is skipped and the remaining lines are still read.
        if (auto problem = path_problem(path)) {
            Debug::LogError("On-demand list path refused: " + resource_list::printable(path) + ": " + *problem);
            engine::Log::warning("On-demand: list entry \"" + resource_list::printable(path) +
                                 "\" refused: " + *problem);
            return;
        }
        ResItem item;
        item.res_path = path;
        // A trailing carriage return would make the value differ from every computed MD5.
        item.res_md5 = resource_list::without_line_ends(value);
        // Nothing is put between the two parts, so the base address has to bring its own
        // separator.
        item.res_url = base + path;
        // When a path is listed twice, the later line wins.
        cdnResItems[path] = std::move(item);
    });
    // Comes after the parsing, so an exception there leaves the version unaccepted; without
    // signing there is no metadata and nothing to report.
    if (metadata) AcceptedListVersions(engine::Prefs::store()).accept(kListName, metadata->version);
}
