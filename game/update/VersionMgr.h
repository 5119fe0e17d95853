#pragma once
// Decides at start-up whether resource files must be downloaded, downloads them one after
// another, records them, and runs the loading stage. A check is a chain of steps, all run as
// step sequences on the DownloadMgr component:
//   signed version-check request -> resource server's list -> packaged list -> local record
//   -> version comparison -> per-file MD5 comparison -> callback(true: files to download)
// VersionMgr::instance is the newest manager; the loaders ask it which paths have a current
// downloaded copy (CheckFileIsInVersionFile).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/async/Steps.h"
#include "engine/http/HttpRequest.h"
#include "engine/scene/Ref.h"
#include "game/update/ResItem.h"

class DownloadMgr;

class VersionMgr {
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
        bool has(const std::string& key) const { return values.count(key) != 0; }
        void set(const std::string& key, const std::string& value);  // add or replace
        void erase(const std::string& key);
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

    bool m_isDone = false;
    const std::string versionConfig = "Version.txt";
    std::string _resVersion = "1.0.0";
    std::string _appVersion = "1.0.1";
    std::vector<ResItem> listFile;
    std::map<std::string, ResItem> dicFile;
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
