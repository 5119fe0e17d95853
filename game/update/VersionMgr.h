#pragma once
// Decides at start-up whether resource files must be downloaded, downloads them one after
// another, records them, and runs the loading stage. A check is a chain of steps, all run as
// step sequences on the DownloadMgr component:
//   signed version-check request -> resource server's list -> packaged list -> local record
//   -> version comparison -> per-file MD5 comparison -> callback(true: files to download)
// The download then fetches listed files strictly one after another, checks each against its
// list MD5 and size, stores it atomically under the writable data folder and, after the last,
// rewrites the local download record ("version.txt"). VersionMgr::instance is the newest
// manager; the loaders ask it which paths have a current downloaded copy
// (CheckFileIsInVersionFile).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/async/Steps.h"
#include "engine/http/HttpRequest.h"
#include "engine/scene/Ref.h"
#include "game/update/ResItem.h"

class DownloadMgr;
struct VersionMgrAccess;  // tests and benchmarks reach the private steps through it

class VersionMgr : public std::enable_shared_from_this<VersionMgr> {
public:
    static inline std::shared_ptr<VersionMgr> instance;

    // Makes a manager, makes it the instance, and creates its "DownloadMgr" scene object.
    static std::shared_ptr<VersionMgr> Create();
    // Forgets the instance.
    static void ResetForTests();

    bool isDone() const { return m_isDone; }
    void set_isDone(bool done) { m_isDone = done; }
    const std::string& ResVersion() const { return _resVersion; }
    void set_ResVersion(const std::string& value);
    const std::string& AppVersion() const { return _appVersion; }
    void set_AppVersion(const std::string& value);

    void StartCheckVersion(std::function<void(bool)> versionCheckEvent);
    std::string GetVersionUrl();
    engine::Steps SendGet(std::string url, std::function<void(const std::optional<std::string>&)> callBack, bool isHead);
    engine::Steps SendGetRes(std::string url, std::function<void(const std::optional<std::string>&)> callBack, bool isHead);
    bool CheckFileIsInVersionFile(const std::string& path) const;

    void DownLoadFiles(std::function<void(float)> downLoadProgress, std::function<void()> downLoadEvent);
    void LoadAllAsset(std::function<void()> loadEnd);
    engine::Steps LoadAllAsset();

    // Maps from path to MD5 that keep the order in which keys were first added.
    struct OrderedMap {
        std::vector<std::string> order;
        std::map<std::string, std::string> values;
        bool has(const std::string& key) const { return values.find(key) != values.end(); }
        // The value, or nullptr.
        const std::string* get(const std::string& key) const;
        void set(const std::string& key, const std::string& value);  // add or replace
        // Adds a new key; DuplicateKeyError when it is there already.
        void add(const std::string& key, const std::string& value);
        void erase(const std::string& key);
        // Erases every key that `drop` names, in one pass over the order.
        void erase_all(const std::vector<std::string>& drop);
        void clear();
        std::size_t size() const { return values.size(); }
    };
    OrderedMap dicDownLoadPath;
    OrderedMap dicDownLoadLocalPath;
    OrderedMap dicPackagePath;
    std::int32_t _downloadIndex = 0;

    DownloadMgr* download_mgr() const;
    const std::vector<ResItem>& list_need_update() const { return listNeedUpdate; }
    const std::vector<ResItem>& list_file() const { return listFile; }

    VersionMgr();
    ~VersionMgr();

private:
    friend struct VersionMgrAccess;

    void CheckResVersion();
    void GetResData();
    void ResCallBack(const std::optional<std::string>& json);
    void DownLoadResConfig(const std::optional<std::string>& json);
    void ReadResFiles(const std::optional<std::string>& info);
    void GetPackageResVersion();
    engine::Steps ReadFileFromAndroid(std::string path, std::function<void()> endCallBack);
    void GetLocalDownResVersion();
    void GetResEnd();
    bool CompareVersion();
    int CompareStringVersions(const std::optional<std::string>& version1, const std::optional<std::string>& version2);
    void CompareMd5Local();
    void DownloadUpdateFiles(std::int32_t index);
    void OnUpdateFileDownloadFinised(const std::shared_ptr<engine::HttpRequest>& webRequest);
    bool WriteUpdateFileToDisk(const std::string& path, const std::vector<std::uint8_t>& content);
    std::int64_t CalculateTotalDownloadSize() const;

    // The list readers (the version line and the entries of one list each).
    void TakeServerList(std::string_view text);
    void TakePackagedList(std::string_view text);
    void TakeLocalRecord(std::string_view text);
    // Drops a record made for an older package than the installed one.
    void ForgetRecordOlderThanPackage();
    // The record text as it is written after a complete update.
    std::string RecordText() const;
    // Asks for the same file again one frame later.
    void RetryDownloadNextFrame();
    engine::Steps NextFrameThen(std::function<void()> then);
    // The step sequence runner; DownloadMgr lives as long as its scene object.
    DownloadMgr& Runner() const;

    bool m_isDone = false;
    const std::string versionConfig = "Version.txt";
    std::string _resVersion = "1.0.0";
    std::string _appVersion = "1.0.1";
    std::vector<ResItem> listFile;
    std::map<std::string, std::size_t, std::less<>> dicFile;  // path -> index in listFile
    std::vector<ResItem> listNeedUpdate;
    engine::Ref<DownloadMgr> m_DownloadMgr;
    std::function<void(bool)> checkVersionEvent;
    std::function<void()> downLoadEvent;
    std::function<void(float)> downLoadProgress;
    std::optional<std::string> packageResVersion;
    std::optional<std::string> downLocalResVersion;
    std::optional<std::string> downCdnResVersion;
    std::string versionFile = "version.txt";
    std::function<void()> loadEnd;
};

// Version texts as the check compares them: two to four non-negative decimal components
// separated by ".", white space around a component tolerated; a missing component is lower
// than any present one. Negative, zero or positive; FormatError for a text of another form.
int compare_version_texts(std::string_view version1, std::string_view version2);
// Whether a text is a version text of that form.
bool is_version_text(std::string_view version);
