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
#include "engine/fs/CommitQueue.h"
#include "engine/http/FileDownload.h"
#include "engine/http/HttpRequest.h"
#include "engine/scene/Ref.h"
#include "game/update/PathIndex.h"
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

    // Maps from path to MD5 that keep the order in which keys were first added. Keys and
    // values live in one text buffer: a list of tens of thousands of paths costs a few large
    // allocations, not several small ones per entry.
    class OrderedMap {
    public:
        bool has(std::string_view key) const { return find(key) != PathIndex::npos; }
        // The value, or nothing.
        std::optional<std::string_view> get(std::string_view key) const;
        // The same, trying first the entry after the one `hint` names (lists read in the same
        // order then need no hash lookup); `hint` is updated to the entry found.
        std::optional<std::string_view> get(std::string_view key, std::size_t& hint) const;
        void set(std::string_view key, std::string_view value);  // add or replace
        // Adds a new key; DuplicateKeyError when it is there already.
        void add(std::string_view key, std::string_view value);
        void erase(std::string_view key);
        // Erases every key that `drop` names.
        void erase_all(const std::vector<std::string>& drop);
        void clear();
        // Room for `count` entries whose keys and values take `bytes` together.
        void reserve(std::size_t count, std::size_t bytes = 0);
        std::size_t size() const { return m_size; }
        // The keys in the order in which they were first added.
        std::vector<std::string> keys() const;
        // Calls visit(key, value) (string views) for every entry in that order.
        template <class Visit>
        void for_each(Visit&& visit) const {
            for (const auto& entry : m_entries)
                if (!entry.erased) visit(key_of(entry), value_of(entry));
        }

    private:
        struct Entry {
            std::uint32_t key, key_size, value, value_size;  // offsets into m_text
            bool erased;
        };
        std::string_view key_of(const Entry& e) const { return std::string_view(m_text).substr(e.key, e.key_size); }
        std::string_view value_of(const Entry& e) const {
            return std::string_view(m_text).substr(e.value, e.value_size);
        }
        std::uint32_t store(std::string_view text);
        bool inside(std::string_view text) const;
        std::size_t find(std::string_view key) const { return find(key, PathIndex::hash(key)); }
        std::size_t find(std::string_view key, std::uint64_t hash) const;
        void append(std::string_view key, std::string_view value, std::uint64_t hash);
        void compact();
        std::string m_text;
        std::vector<Entry> m_entries;
        PathIndex m_index;  // key -> position in m_entries (erased entries stay until compacted)
        std::size_t m_size = 0;
    };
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
    // Where a download goes straight to a staged file beside its path: the file is checked
    // when it has arrived and committed in the background (m_commits) while the next one is
    // received; the record is written once every commit is done. Absent when the file cannot
    // be staged, and the body is then received into memory and stored as before.
    std::shared_ptr<engine::FileDownload> StageUpdateFile(const std::string& path, std::int64_t size);
    bool CommitUpdateFile(engine::FileDownload& received);
    // False, with the store's error logged, once a background commit failed: the chain stops.
    bool CommitsSound();
    engine::Steps WaitForCommitsThen(std::function<void()> then);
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
    // The resource server's list, kept compactly: its text and, per entry, where the path and
    // the MD5 stand in it (an MD5 that had line ends removed is stored after the text). A
    // ResItem is made only for an entry that is to be downloaded.
    struct ListEntry {
        std::uint32_t path, path_size, md5, md5_size;
        std::int64_t size;
    };
    std::string_view path_of(const ListEntry& e) const { return std::string_view(listText).substr(e.path, e.path_size); }
    std::string_view md5_of(const ListEntry& e) const { return std::string_view(listText).substr(e.md5, e.md5_size); }
    ResItem item_of(const ListEntry& e) const;
    std::string listText;
    std::string listBase;  // GameDefine::ResURL when the list was read
    std::vector<ListEntry> listFile;
    PathIndex dicFile;  // path -> index in listFile
    std::vector<ResItem> listNeedUpdate;
    engine::Ref<DownloadMgr> m_DownloadMgr;
    std::shared_ptr<engine::FileDownload> m_receiving;
    std::unique_ptr<engine::files::CommitQueue> m_commits;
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
