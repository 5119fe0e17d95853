#pragma once
// Decides at start-up whether resource files must be downloaded, downloads them, records
// them, and runs the loading stage. A check is a chain of steps, all run as
// step sequences on the DownloadMgr component:
//   signed version-check request -> resource server's list -> packaged list -> local record
//   -> version comparison -> per-file MD5 comparison -> callback(true: files to download)
// The download then fetches the listed files, one after another or (parallel_downloads) several
// at once in list order (DownloadSchedule), checks each against its list MD5 and size as it
// arrives, hands it to UpdateStore's background commits under the writable data folder and,
// once every file is stored, has the local download record ("version.txt") written the same
// way. Large files keep their received bytes across attempts and restarts (resume_min_bytes).
// VersionMgr::instance is the newest manager; the loaders ask it which paths have a current
// downloaded copy (CheckFileIsInVersionFile). The list formats and the record text are ResourceList's, the
// version texts VersionText's, the comparison ListComparison's.
// The lists are read and compared, and the downloaded copies hashed, on the engine's worker
// thread (engine/async/Worker.h); what that work gives is taken, and its log lines written, on
// the main thread, over as many frames as the lines need, so a long list holds up no frame and
// the answer comes a few frames after the record was read. While the comparison runs it reads
// the lists and the record in place: nothing may write them until the check has answered.
// When the deployment holds list-signing keys, the packaged list, the server's list and its
// signed metadata are asked for at once; the metadata is checked once the packaged list has
// been read (its version is a rollback floor), the server's list is used only once it and its
// metadata pass SignedListFetch's checks (a refusal is a failed list fetch), and each
// downloaded file must also have its signed size and SHA-256.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/async/Steps.h"
#include "engine/http/FileDownload.h"
#include "engine/http/HttpRequest.h"
#include "engine/scene/Ref.h"
#include "game/update/DownloadSchedule.h"
#include "game/update/ListComparison.h"
#include "game/update/LogLines.h"
#include "game/update/OrderedMap.h"
#include "game/update/ResItem.h"
#include "game/update/ResourceList.h"
#include "game/update/VersionText.h"

class DownloadMgr;
class SignedListFetch;
class UpdatePatches;
class UpdateStore;
namespace list_metadata {
struct ListMetadata;
}
struct VersionMgrAccess;  // tests and benchmarks reach the private steps through it

class VersionMgr : public std::enable_shared_from_this<VersionMgr> {
public:
    static inline std::shared_ptr<VersionMgr> instance;

    // Makes a manager, makes it the instance, and creates its "DownloadMgr" scene object.
    static std::shared_ptr<VersionMgr> Create();

    bool isDone() const { return m_isDone; }
    void set_isDone(bool done) { m_isDone = done; }
    const std::string& ResVersion() const { return _resVersion; }
    void set_ResVersion(const std::string& value);
    const std::string& AppVersion() const { return _appVersion; }
    void set_AppVersion(const std::string& value);

    void StartCheckVersion(std::function<void(bool)> versionCheckEvent);
    std::string GetVersionUrl();
    engine::Steps SendGet(std::string url, std::function<void(const std::optional<std::string>&)> callBack,
                          bool isHead);
    engine::Steps SendGetRes(std::string url, std::function<void(const std::optional<std::string>&)> callBack,
                             bool isHead);
    bool CheckFileIsInVersionFile(const std::string& path) const;

    void DownLoadFiles(std::function<void(float)> downLoadProgress, std::function<void()> downLoadEvent);
    void LoadAllAsset(std::function<void()> loadEnd);
    engine::Steps LoadAllAsset();

    OrderedMap dicDownLoadPath;
    OrderedMap dicDownLoadLocalPath;
    OrderedMap dicPackagePath;
    std::int32_t _downloadIndex = 0;

    DownloadMgr* download_mgr() const;
    const std::vector<ResItem>& list_need_update() const { return listNeedUpdate; }
    // The entries of the resource server's list, in list order (made on each call).
    std::vector<ResItem> list_file() const;

    VersionMgr();
    ~VersionMgr();

private:
    friend struct VersionMgrAccess;
    friend struct SystemTestAccess;
    // Forgets the instance.
    static void ResetForTests();

    void CheckResVersion();
    void GetResData();
    void ResCallBack(const std::optional<std::string>& json);
    void DownLoadResConfig(const std::optional<std::string>& json);
    void ReadResFiles(const std::optional<std::string>& info);
    void GetPackageResVersion();
    // Reads the packaged list, then runs `then`.
    void GetPackageResVersion(std::function<void()> then);
    // The packaged list's address (logged).
    std::string PackagedListAddress() const;
    // With list signing: reads the packaged list, keeping m_packagedRead (Ended when the read
    // ends without the list).
    engine::Steps ReadPackagedListForFloor();
    engine::Steps ReadFileFromAndroid(std::string path, std::function<void()> endCallBack);
    void GetLocalDownResVersion();
    void GetResEnd();
    bool CompareVersion();
    int CompareStringVersions(const std::optional<std::string>& version1, const std::optional<std::string>& version2);
    void CompareMd5Local();
    void DownloadUpdateFiles(std::int32_t index);
    void OnUpdateFileDownloadFinised(std::size_t index, const std::shared_ptr<engine::HttpRequest>& webRequest);
    // Asks for every file that may start now (DownloadSchedule), while the commits have room.
    void StartDownloads();
    // One file's transfer: its patch where it has one, else the whole file (its address, its
    // sink, the request on the runner). False when the store failed (the chain stops).
    bool RequestFile(std::size_t index);
    bool RequestWholeFile(std::size_t index);
    // Handed to the store: the schedule goes on.
    void FileStored(std::size_t index);
    std::string FileAddress(const ResItem& item) const;
    std::shared_ptr<engine::FileDownload> StageFile(const ResItem& item);
    // Whether the received file is the listed one; logs why not.
    bool AcceptReceived(const ResItem& item, const engine::FileDownload::Result& received) const;
    // Before the first request: kept bytes of files this update does not resume go.
    void DropKeptBytesOfOtherFiles();
    // After every file is stored: the record to the commits, then the two callbacks.
    void FinishDownload();
    // Stores a whole file below the data folder at once, through the store; the chain itself
    // hands its received files to the store's background commits instead.
    bool WriteUpdateFileToDisk(const std::string& path, const std::vector<std::uint8_t>& content);
    // The store error line, for the first failure of m_store.
    static void ReportStoreFailure(const std::string& description);
    engine::Steps WaitForCommitsThen(std::function<void()> then);
    engine::Steps WaitForRoomThen(std::function<void()> then);
    std::int64_t CalculateTotalDownloadSize() const;

    // The list readers (the version line and the entries of one list each), and the MD5
    // comparison. The check runs the ...Then forms: the work runs on the engine's worker
    // thread, what it gives is taken on the main thread, its log lines written there over as
    // many frames as they need, then `then` runs. The plain forms do the same at once on the
    // calling thread (tests, tools).
    engine::Steps TakeServerListThen(std::string text, std::function<void()> then);
    engine::Steps TakeLocalRecordThen(std::string path, std::function<void()> then);
    engine::Steps CompareMd5LocalThen(std::function<void()> then);
    void TakeServerList(std::string text);
    void TakePackagedList(std::string text);
    void TakeLocalRecord(std::string text);
    void TakeServerListReading(list_comparison::ServerListReading reading);
    void TakePackagedListReading(list_comparison::MapReading reading);
    void TakeLocalRecordReading(list_comparison::MapReading reading);
    void TakeComparison(list_comparison::Outcome outcome);
    // Writes lines from `from` on, at most `most` that reach a log; returns where it stopped.
    static std::size_t WriteLog(const LogLines& lines, std::size_t from = 0, std::size_t most = SIZE_MAX);
    // A list text up to this size is read at once on the main thread (well under a
    // millisecond): the worker's round trip would cost a frame.
    static constexpr std::size_t kListBytesReadAtOnce = 64 << 10;
    // Lines written per frame: a comparison of a long list logs a line per changed entry.
    static constexpr std::size_t kLogLinesPerFrame = 1024;
    engine::Steps WriteLogOverFrames(const LogLines& lines);
    // Drops a record made for an older package than the installed one.
    void ForgetRecordOlderThanPackage();
    // With list signing: one attempt at the server's list and its metadata.
    engine::Steps FetchSignedList(std::function<void()> answered);
    void ReportListRefused(const SignedListFetch& fetch) const;
    // A signed list older than the packaged one: the packaged copies are newer than anything
    // it offers, so the check ends with the local record and nothing to download.
    bool OlderThanPackage(const SignedListFetch& fetch) const;
    void EndWithNothingToDownload();
    // Why a received file is not the signed one, or nothing (always nothing without signing).
    std::optional<std::string> SignedFileProblem(const ResItem& item,
                                                 const engine::FileDownload::Result& received) const;
    // Asks for the same file again after its back-off (RetryBackoff).
    // `previous` is the refused attempt's sink, whose kept bytes may still be being dropped.
    void RetryDownload(std::size_t index, std::shared_ptr<engine::FileDownload> previous = nullptr);
    // Goes on once the commits have room again (checked once a frame).
    void WaitForRoom();
    // Delta patches (VersionMgrPatches.cpp), when the deployment wants them: the patch index
    // is fetched before the first file (true: that fetch goes on with the download), and a
    // file the index has a usable patch for takes the patch route (true) instead of coming
    // whole; a patch that fails hands the file back to the whole-file download.
    bool StartWithPatchIndex();
    bool TryPatch(std::size_t index);
    // Runs attempts (each a version-check exchange or a list fetch, which calls `answered`
    // when the server answered) until one is answered, backing off after each failed one.
    engine::Steps UntilAnswered(std::function<engine::Steps(std::function<void()> answered)> attempt);
    engine::Steps WaitBeforeRetry(int failures);
    engine::Steps WaitBeforeRetryThen(int failures, std::shared_ptr<engine::FileDownload> previous,
                                      std::function<void()> then);
    // The step sequence runner; DownloadMgr lives as long as its scene object.
    DownloadMgr& Runner() const;

    bool m_isDone = false;
    const std::string versionConfig = "Version.txt";
    std::string _resVersion = "1.0.0";
    std::string _appVersion = "1.0.1";
    // The resource server's list; it also indexes its entries by path (dicFile).
    resource_list::ServerList listFile;
    std::vector<ResItem> listNeedUpdate;
    engine::Ref<DownloadMgr> m_DownloadMgr;
    // The download: which file goes next, the sinks of those transferring, and whether the
    // record has been handed to the commits.
    DownloadSchedule m_schedule;
    std::map<std::size_t, std::shared_ptr<engine::FileDownload>> m_receiving;
    bool m_recordHandedOver = false;
    bool m_waitingForRoom = false;
    std::unique_ptr<UpdateStore> m_store;
    std::unique_ptr<UpdatePatches> m_patches;
    // The downloaded copies the comparison asks about (the data folder; tests put theirs).
    std::shared_ptr<const list_comparison::LocalFiles> m_localFiles;
    // With list signing: the packaged list's read, which the metadata check waits for.
    enum class PackagedRead { None, Reading, Read, Ended };
    PackagedRead m_packagedRead = PackagedRead::None;
    // The accepted signed metadata of the server's list; absent without list signing.
    std::shared_ptr<const list_metadata::ListMetadata> m_listMetadata;
    std::function<void(bool)> checkVersionEvent;
    std::function<void()> downLoadEvent;
    std::function<void(float)> downLoadProgress;
    std::optional<std::string> packageResVersion;
    std::optional<std::string> downLocalResVersion;
    std::optional<std::string> downCdnResVersion;
    std::string versionFile = "version.txt";
    std::function<void()> loadEnd;
};
