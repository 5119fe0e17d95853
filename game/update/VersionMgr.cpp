/*
 * Decides which resource files must be downloaded, downloads them into the data folder and records
 * what was stored. A check runs as a chain of steps on the DownloadMgr component: the version
 * answer gives the resource base, then the server's list, the packaged list and the local record
 * are read and compared, first by version, then file by file. The result is listNeedUpdate, which
 * DownLoadFiles works through with a schedule and an UpdateStore, handing over the record only
 * after the files are on disk. Long texts and the comparison go to a worker thread, while the
 * members are changed on the main thread. Steps hold a shared reference to the manager, and the
 * retry and room waits stop once `instance` is another one.
 */
#include "game/update/VersionMgr.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "engine/async/Worker.h"
#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/http/HttpAddress.h"
#include "engine/http/HttpClient.h"
#include "engine/http/UrlEncoding.h"
#include "engine/json/Json.h"
#include "engine/log/Log.h"
#include "engine/prefs/Prefs.h"
#include "game/hot/HotDllMgr.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/launch/Launcher.h"
#include "game/net/NetUrl.h"
#include "game/update/AcceptedListVersions.h"
#include "game/update/DownloadMgr.h"
#include "game/update/ListComparison.h"
#include "game/update/ListTrust.h"
#include "game/update/LogLines.h"
#include "game/update/MsgData.h"
#include "game/update/ResourceAddress.h"
#include "game/update/ResourceList.h"
#include "game/update/RetryBackoff.h"
#include "game/update/SignedListFetch.h"
#include "game/update/UpdateData.h"
#include "game/update/UpdatePatches.h"
#include "game/update/UpdateStore.h"
#include "game/update/VersionHelper.h"
#include "sdk/SdkMgr.h"

namespace {

// The bodies kept in memory: the version-check answer and the lists.
constexpr std::uint64_t kVersionCheckMaxBytes = 1 << 20;
// 67,108,864 bytes, the limit for the server's list, plain or signed, and for the packaged list
// alike.
constexpr std::uint64_t kListMaxBytes = 64 << 20;
// Names of the answer in its parse errors, which give the place and the reason, never its text.
constexpr std::string_view kAnswerName = "the version-check answer";
constexpr std::string_view kDecipheredName = "the deciphered version-check answer";

// Lets a log line show an absent text as an empty one. Code that must tell the two apart tests the
// optional itself.
std::string text_or_empty(const std::optional<std::string>& text) { return text ? *text : std::string(); }

// The downloaded copies the comparison asks about, on disk.
class DataFolderFiles final : public list_comparison::LocalFiles {
public:
    bool exists(const std::string& path) const override { return engine::files::is_file(path); }
    bool folder_exists(const std::string& path) const override { return engine::files::is_directory(path); }
    std::string md5_hex(const std::string& path) const override { return VersionHelper::GetMd5Val(path); }
};

// What the worker read of the local download record.
struct RecordReading {
    bool found = false;  // the file is there
    list_comparison::MapReading reading;
};

// The writable data folder, root of every stored file: never the file system's root.
const std::string& data_root() {
    // With an empty folder, data_root() + "/" + "a/b" would become "/a/b", a path from the file
    // system's root, so every path of the update asks for the folder through this check.
    if (DownloadConfig::downLoadPath.empty())
        throw engine::IoError("DownloadConfig.downLoadPath is empty: no writable data folder is set");
    return DownloadConfig::downLoadPath;
}

// Names the three error results instead of testing for Success, so any other result counts as not
// failed. ReadFileFromAndroid is stricter and asks for Success itself.
bool failed(engine::HttpResult result) {
    return result == engine::HttpResult::ConnectionError || result == engine::HttpResult::ProtocolError ||
           result == engine::HttpResult::DataProcessingError;
}

// A packaged folder given as a plain path becomes a file:// address for the request facility.
std::string file_address(const std::string& path) {
    std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
    // The test is true for the bytes to escape. The slash is left alone, as it separates the
    // folders, and the parameter is an unsigned char because std::isalnum is undefined for
    // negative values.
    return "file://" + engine::percent_encode(absolute, [](unsigned char c) {
               return !(std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~');
           });
}

}  // namespace

// ---- construction

VersionMgr::VersionMgr() : m_localFiles(std::make_shared<DataFolderFiles>()) {
    // The manager's steps run on this component, so the engine and its scene must exist before a
    // manager is made.
    auto* object = engine::Engine::current().scene().create_object("DownloadMgr");
    m_DownloadMgr = object->add_component<DownloadMgr>();
}

VersionMgr::~VersionMgr() = default;

// The manager must be owned by a shared_ptr, since its steps and callbacks keep it alive through
// weak_from_this() and CompareMd5LocalThen calls shared_from_this(). Replacing `instance` does not
// end an earlier manager at once: its running steps still hold it, and the retry and room waits
// find out by comparing `instance` with themselves.
std::shared_ptr<VersionMgr> VersionMgr::Create() {
    auto manager = std::make_shared<VersionMgr>();
    instance = manager;
    return manager;
}

void VersionMgr::ResetForTests() { instance.reset(); }

// Field and stored preference change together here; writing to _resVersion directly would leave
// the preference at the old value.
void VersionMgr::set_ResVersion(const std::string& value) {
    _resVersion = value;
    engine::Prefs::store().set("ResVersion", value);
}

void VersionMgr::set_AppVersion(const std::string& value) {
    _appVersion = value;
    engine::Prefs::store().set("AppVersion", value);
}

DownloadMgr* VersionMgr::download_mgr() const { return m_DownloadMgr.get(); }

// The component can go away before the manager does, so each use asks for it again and gets a
// named error instead of a null pointer.
DownloadMgr& VersionMgr::Runner() const {
    DownloadMgr* runner = m_DownloadMgr.get();
    if (!runner) throw engine::NullReferenceError("the DownloadMgr component of the version manager is gone");
    return *runner;
}

bool VersionMgr::CheckFileIsInVersionFile(const std::string& path) const { return dicDownLoadLocalPath.has(path); }

// ---- version check

void VersionMgr::StartCheckVersion(std::function<void(bool)> versionCheckEvent) {
    // Cleared at every new check and set again only at the end of a download, or by DownLoadFiles
    // when there is nothing to download.
    m_isDone = false;
    checkVersionEvent = std::move(versionCheckEvent);
    CheckResVersion();
}

void VersionMgr::CheckResVersion() {
    GetResData();
    Debug::Log("*CheckResVersion***11222");
}

void VersionMgr::GetResData() {
    // With checks switched off the callback gets false, nothing to download, inside this very call
    // and without any request.
    if (!GameDefine::isVersion) {
        if (checkVersionEvent) checkVersionEvent(false);
        return;
    }
    // The first address is built here, so that a missing launcher fails this call; a retry
    // builds a fresh one (a new time and nonce in its signature).
    std::string url = GetVersionUrl();
    Runner().start_steps(
        UntilAnswered([this, url = std::move(url), first = true](std::function<void()> answered) mutable {
            // The captured address is moved out and can serve only once, so every later attempt
            // has to build its own.
            std::string address = first ? std::move(url) : GetVersionUrl();
            first = false;
            return SendGet(
                std::move(address),
                [this, answered = std::move(answered)](const std::optional<std::string>& json) {
                    // Marks the attempt as answered before the body is looked at: a connection
                    // error is tried again, but an answer whose content turns out unusable is not.
                    answered();
                    ResCallBack(json);
                },
                true);
        }));
}

// Repeats `attempt` until it calls `answered`; an attempt that ends without the call counts as
// failed, and there is no limit on their number. Two failures and a success wait with the counts 1
// and 2 and then return. An exception from an attempt is not caught and ends the repetition.
engine::Steps VersionMgr::UntilAnswered(std::function<engine::Steps(std::function<void()> answered)> attempt) {
    // Keeps the manager alive across the waits below, during which `instance` may let go of it.
    // lock() gives null for a manager that no shared_ptr owns, where shared_from_this() would
    // throw.
    auto keep = weak_from_this().lock();
    for (int failures = 0;;) {
        bool done = false;
        // `done` is captured by reference, which holds because the attempt is awaited to its end
        // within this turn of the loop. An attempt must not keep the callback for later.
        co_await attempt([&done] { done = true; });
        if (done) co_return;
        co_await WaitBeforeRetry(++failures);
        // A newer check has taken over: this one's answer would be used by nobody.
        if (instance.get() != this) co_return;
    }
}

engine::Steps VersionMgr::WaitBeforeRetry(int failures) {
    const double wait = retry_wait_seconds(failures, GameDefine::settings().retry_backoff_cap_seconds);
    // Even a wait of zero gives up one frame, so attempts that fail at once cannot spin inside a
    // single frame.
    if (wait <= 0) co_await engine::next_frame();
    else co_await engine::wait_real_seconds(wait);
}

std::string VersionMgr::GetVersionUrl() {
    if (!Launcher::instance) throw engine::NullReferenceError("no launcher is running (Launcher.instance is absent)");
    if (!Launcher::instance->netUrl) throw engine::NullReferenceError("the launcher has no netUrl");
    std::string url = Launcher::instance->netUrl->GetUrl("/tv3update", true);
    Debug::Log(url);
    return url;
}

// Makes one request and hands its text to `callBack`. A failed request is logged and ends without
// that call, which is how UntilAnswered learns that it must try again. When ecp is 1 the text
// handed on is the deciphered payload, otherwise the body as received. The address is taken by
// value because the steps outlive the call that starts them.
engine::Steps VersionMgr::SendGet(std::string url, std::function<void(const std::optional<std::string>&)> callBack,
                                  bool isHead) {
    auto keep = weak_from_this().lock();
    Debug::Log("++++" + url);
    auto request = engine::HttpRequest::get(url);
    if (isHead) request->set_header("Content-Type", "application/x-www-form-urlencoded");
    request->set_timeout(GameDefine::settings().version_check_timeout_seconds);
    request->set_max_body_bytes(kVersionCheckMaxBytes);
    engine::http().send(request);
    co_await engine::until_done(request);
    if (failed(request->result())) {
        Debug::LogError("Connect Error:" + request->error());
        co_return;
    }
    std::optional<std::string> text = request->text();
    if (text && !text->empty()) {
        auto answer = engine::json::parse(*text, kAnswerName);
        MsgData message;
        engine::json::map_onto(answer, message);
        // An error inside this block is logged and `text` stays the body as received, which
        // `callBack` still gets. The parse above lies outside it, so its exception ends these
        // steps.
        try {
            if (!answer.contains("data")) throw engine::KeyNotFoundError("the answer has no member \"data\"");
            std::string data = engine::json::write(answer["data"]);
            if (message.ecp == 1) {
                Debug::Log("ResCallBack:" + data);
                // A JSON string is written with its quotes, while the decipher call takes the bare
                // text: "\"Ab1\"" becomes "Ab1".
                std::erase(data, '"');
                auto plain = engine::json::parse(SdkMgr::Instance().GetDecryptData(data), kDecipheredName);
                if (!plain.is_object() || !plain.contains("data"))
                    throw engine::KeyNotFoundError("the deciphered answer has no member \"data\"");
                // Only the inner member goes on, so ResCallBack finds the payload itself and has
                // no envelope to remove.
                text = engine::json::write(plain["data"]);
            }
        } catch (const std::exception& error) {
            Debug::LogError("解析错误:" + engine::describe_exception(error));
        }
    }
    // Logs the body as it arrived, not the deciphered text that is handed on.
    Debug::Log(text_or_empty(request->text()));
    if (callBack) callBack(text);
}

void VersionMgr::ResCallBack(const std::optional<std::string>& json) {
    Debug::Log("ResCallBack: " + text_or_empty(json));
    if (!json) throw engine::NullReferenceError("the version-check answer has no body");
    std::string payload = *json;
    auto tree = engine::json::parse(payload, kAnswerName);
    // Brings both forms SendGet can deliver to one: {"data":{"url":"u"}} is reduced to
    // {"url":"u"}, and an object without a "data" member is taken as it is.
    if (tree.is_object() && tree.contains("data")) payload = engine::json::write(tree["data"]);
    UpdateData data;
    engine::json::map_onto(engine::json::parse(payload, kAnswerName), data);
    Debug::Log("ResURL: " + text_or_empty(data.url));
    if (!data.url) GameDefine::ResURL = "";
    // Only a web address may become the resource base: every download address is built on it.
    if (!engine::is_http_address(text_or_empty(data.url))) {
        // The attempt has already been marked as answered, so a refused address ends the check
        // here and is not asked for again.
        Debug::LogError("ResURL is not an http or https address: " + resource_list::printable(text_or_empty(data.url)));
        return;
    }
    // Must be set before any list is asked for: the list's address and the addresses of the files
    // in it are built on this value.
    GameDefine::ResURL = *data.url;
    if (GameDefine::settings().http2_prior_knowledge)
        engine::http().use_http2_prior_knowledge(engine::origin_of(GameDefine::ResURL));
    // Transfers at once never open more connections than there may be transfers.
    if (GameDefine::settings().parallel_downloads > 1)
        engine::http().limit_connections_per_host(static_cast<std::size_t>(GameDefine::settings().parallel_downloads));
    if (SignedListFetch::enabled()) {
        // The packaged list (its version is a rollback floor), the metadata and the list are
        // asked for at once; the metadata is checked once the packaged list has been read.
        // The packaged read goes first, so its completion is taken before the fetch looks.
        Runner().start_steps(ReadPackagedListForFloor());
        Runner().start_steps(
            UntilAnswered([this](std::function<void()> answered) { return FetchSignedList(std::move(answered)); }));
        return;
    }
    // Without signed lists the three sources are read in turn: this list, then the packaged one,
    // then the local record.
    Runner().start_steps(UntilAnswered([this](std::function<void()> answered) {
        return SendGetRes(
            resource_address::list(GameDefine::ResURL + versionConfig),
            [this, answered = std::move(answered)](const std::optional<std::string>& text) {
                answered();
                DownLoadResConfig(text);
            },
            false);
    }));
}

engine::Steps VersionMgr::SendGetRes(std::string url, std::function<void(const std::optional<std::string>&)> callBack,
                                     bool isHead) {
    auto keep = weak_from_this().lock();
    Debug::Log(url);
    auto request = engine::HttpRequest::get(url);
    if (isHead) request->set_header("Content-Type", "application/x-www-form-urlencoded");
    request->set_timeout(GameDefine::settings().list_timeout_seconds);
    request->set_max_body_bytes(kListMaxBytes);
    engine::http().send(request);
    co_await engine::until_done(request);
    // Leaving without calling `callBack` is what makes the caller try again, because `answered` is
    // called only from inside it.
    if (failed(request->result())) {
        Debug::LogError("Connect Error:" + request->error());
        co_return;
    }
    std::optional<std::string> text = request->text();
    Debug::Log(text_or_empty(text));
    if (callBack) callBack(text);
}

void VersionMgr::DownLoadResConfig(const std::optional<std::string>& json) { ReadResFiles(json); }

void VersionMgr::ReadResFiles(const std::optional<std::string>& info) {
    Debug::LogError("读取所有热更文件内容：");
    Debug::LogError(text_or_empty(info));
    if (!info) throw engine::NullReferenceError("the resource server's list has no body");
    // The continuation runs only when the list was read without error, as TakeServerListReading
    // rethrows first. A list that cannot be read therefore never raises the lowest version this
    // install accepts.
    Runner().start_steps(TakeServerListThen(*info, [this] {
        if (m_listMetadata) {
            // Signed and checked: its version is now the lowest this install takes. The packaged
            // list was read before the metadata was checked.
            AcceptedListVersions(engine::Prefs::store()).accept(versionConfig, m_listMetadata->version);
            GetLocalDownResVersion();
            return;
        }
        GetPackageResVersion();
    }));
}

// One attempt at the signed list. Both requests go out first to save a round trip, but the lowest
// allowed version needs the packaged list, so the attempt waits for that read before it takes any
// result through next_request(). The caller repeats it as long as `answered` has not been called.
engine::Steps VersionMgr::FetchSignedList(std::function<void()> answered) {
    auto keep = weak_from_this().lock();
    SignedListFetch fetch(GameDefine::ResURL, versionConfig, std::nullopt, GameDefine::settings().list_timeout_seconds);
    fetch.on_send([](const engine::HttpRequest& request) { Debug::Log(request.url()); });
    fetch.send_both(kListMaxBytes);
    // Waits frame by frame only while the packaged read is under way. A retry that finds it
    // settled goes on at once.
    if (m_packagedRead == PackagedRead::Reading) {
        std::function<bool()> reading = [this] { return m_packagedRead == PackagedRead::Reading; };
        co_await engine::wait_while(std::move(reading));
    }
    // The packaged list could not be read: the check ended there, with its error logged.
    if (m_packagedRead == PackagedRead::Ended) {
        // Counts as an answer, or UntilAnswered would go on asking for a list whose lowest version
        // cannot be worked out.
        answered();
        co_return;
    }
    // Stays absent when no packaged version line was read. The view borrows the member's
    // characters and is used in the next statement, before these steps wait again.
    std::optional<std::string_view> packaged;
    if (packageResVersion) packaged = *packageResVersion;
    fetch.set_lowest_version(AcceptedListVersions(engine::Prefs::store()).lowest_allowed(versionConfig, packaged));
    while (auto request = fetch.next_request()) co_await engine::until_done(request);
    switch (fetch.outcome()) {
        case SignedListFetch::Outcome::Accepted:
            answered();
            // Must be set before DownLoadResConfig: ReadResFiles uses it to skip a second read of
            // the packaged list and to record the accepted version, and StageFile uses it to ask
            // for SHA-256.
            m_listMetadata = fetch.metadata();
            Debug::Log(fetch.list_text());
            DownLoadResConfig(fetch.list_text());
            co_return;
        case SignedListFetch::Outcome::Refused:
            ReportListRefused(fetch);
            // Any other refusal leaves the attempt unanswered, so it is repeated after a wait. A
            // server that is merely behind the package has nothing to offer, and the check ends
            // normally.
            if (OlderThanPackage(fetch)) {
                answered();
                EndWithNothingToDownload();
            }
            co_return;
        case SignedListFetch::Outcome::Unreachable:
        case SignedListFetch::Outcome::InProgress:
            Debug::LogError("Connect Error:" + fetch.error());
            co_return;
    }
}

void VersionMgr::ReportListRefused(const SignedListFetch& fetch) const {
    const std::string verdict = list_trust::verdict_name(fetch.result().verdict);
    Debug::LogError("Resource list refused (" + verdict + "): " + fetch.result().reason);
    engine::Log::warning("Update: resource list " + fetch.list_name() + " refused (" + verdict +
                         "): " + fetch.result().reason);
}

bool VersionMgr::OlderThanPackage(const SignedListFetch& fetch) const {
    const auto& result = fetch.result();
    // Only a rollback verdict can mean an older server list, and both versions are needed to tell.
    // With the package at 1.5, refused metadata of 1.4 gives true, while 1.6 gives false and
    // leaves the refusal to be retried.
    if (result.verdict != list_trust::Verdict::Rollback || !result.metadata || !packageResVersion) return false;
    return is_version_text(*packageResVersion) &&
           compare_version_texts(result.metadata->version, *packageResVersion) < 0;
}

void VersionMgr::EndWithNothingToDownload() {
    // Reads packageResVersion without a test: a caller must have had true from OlderThanPackage,
    // which requires it.
    Debug::Log("The resource server's list is older than the package " + *packageResVersion + ": nothing to download");
    const std::string path = data_root() + "/" + versionFile;
    if (engine::files::is_file(path)) {
        // The record is read although nothing is compared, so that CheckFileIsInVersionFile still
        // knows the earlier downloads. A record older than the package is then dropped, as on the
        // normal path.
        TakeLocalRecord(engine::files::read_text(path));
        ForgetRecordOlderThanPackage();
    }
    if (checkVersionEvent) checkVersionEvent(false);
}

void VersionMgr::TakeServerList(std::string text) {
    auto reading = list_comparison::read_server_list(std::move(text), GameDefine::ResURL);
    // Written before the reading is taken, since taking it may rethrow the reading's error and the
    // lines that led up to it would be lost.
    WriteLog(reading.log);
    TakeServerListReading(std::move(reading));
}

// Reads the server's list and then calls `then`. A short text is handled without giving up a
// frame; a longer one is read on a worker and its log spread over frames. `then` is not called
// when the reading carries an error, because taking the reading throws.
engine::Steps VersionMgr::TakeServerListThen(std::string text, std::function<void()> then) {
    auto keep = weak_from_this().lock();
    if (text.size() <= kListBytesReadAtOnce) {
        TakeServerList(std::move(text));
        then();
        co_return;
    }
    // The worker gets its own text and its own copy of the base address, so it reads neither
    // members nor GameDefine while the main thread goes on.
    std::function<list_comparison::ServerListReading(const std::atomic<bool>&)> read =
        [text = std::move(text), base = GameDefine::ResURL](const std::atomic<bool>&) mutable {
            return list_comparison::read_server_list(std::move(text), std::move(base));
        };
    auto reading = co_await engine::on_worker(std::move(read));
    co_await WriteLogOverFrames(reading.log);
    TakeServerListReading(std::move(reading));
    then();
}

void VersionMgr::TakeServerListReading(list_comparison::ServerListReading reading) {
    listFile = std::move(reading.list);
    // The version line counts even when a later line ended the reading.
    if (listFile.version) {
        downCdnResVersion = listFile.version;
        GameDefine::resVersion = *listFile.version;
    }
    // Thrown last, so the list and version read up to the error are already in place when the
    // check ends.
    if (reading.error) std::rethrow_exception(reading.error);
}

// Builds a ResItem for each entry at every call, which costs time and memory with a long list. The
// comparison works on listFile directly.
std::vector<ResItem> VersionMgr::list_file() const {
    std::vector<ResItem> items;
    items.reserve(listFile.size());
    for (const auto& entry : listFile.entries()) items.push_back(listFile.item_of(entry));
    return items;
}

void VersionMgr::GetPackageResVersion() {
    GetPackageResVersion([this] { GetLocalDownResVersion(); });
}

// `then` runs only after a successful read: ReadFileFromAndroid returns early when the request
// fails, and the chain ends there.
void VersionMgr::GetPackageResVersion(std::function<void()> then) {
    Runner().start_steps(ReadFileFromAndroid(PackagedListAddress(),
                                             [then = std::move(then), keep = weak_from_this().lock()] { then(); }));
}

std::string VersionMgr::PackagedListAddress() const {
    std::string path = engine::Engine::current().app().packaged_data_path;
    if (!path.empty() && path.back() != '/') path += "/";
    path += "VersionFile/Version.txt";
    if (path.find("://") == std::string::npos) path = file_address(path);
    Debug::Log("packageResPath: " + path);
    return path;
}

engine::Steps VersionMgr::ReadPackagedListForFloor() {
    auto keep = weak_from_this().lock();
    // FetchSignedList watches this state: Reading makes it wait, Read lets it go on, Ended stops
    // it. It must be set before the first wait here.
    m_packagedRead = PackagedRead::Reading;
    try {
        co_await ReadFileFromAndroid(PackagedListAddress(), [this] { m_packagedRead = PackagedRead::Read; });
    } catch (...) {
        // Also needed when the read throws: left at Reading, the state would keep FetchSignedList
        // waiting forever.
        m_packagedRead = PackagedRead::Ended;
        throw;
    }
    // Ended without the list: a failed read, whose error line is logged.
    if (m_packagedRead == PackagedRead::Reading) m_packagedRead = PackagedRead::Ended;
}

engine::Steps VersionMgr::ReadFileFromAndroid(std::string path, std::function<void()> endCallBack) {
    auto keep = weak_from_this().lock();
    Debug::Log("ReadFileFromAndroid");
    auto request = engine::HttpRequest::get(path);
    request->set_max_body_bytes(kListMaxBytes);
    engine::http().send(request);
    co_await engine::until_done(request);
    // A failed read is not repeated, unlike the requests to the servers, and `endCallBack` is not
    // called.
    if (request->result() != engine::HttpResult::Success) {
        Debug::Log("ReadFileFromAndroid Error: " + request->error() + " ");
        co_return;
    }
    std::string text = text_or_empty(request->text());
    if (text.size() <= kListBytesReadAtOnce) {
        TakePackagedList(std::move(text));
    } else {
        // The map moves to the worker and returns inside the reading, so the two threads never
        // share it; until then dicPackagePath is empty. std::exchange guarantees that, where a
        // plain move would leave the member in an unspecified state.
        std::function<list_comparison::MapReading(const std::atomic<bool>&)> read =
            [text = std::move(text), map = std::exchange(dicPackagePath, {})](const std::atomic<bool>&) mutable {
                return list_comparison::read_packaged_list(std::move(text), std::move(map));
            };
        TakePackagedListReading(co_await engine::on_worker(std::move(read)));
    }
    if (endCallBack) endCallBack();
}

void VersionMgr::TakePackagedList(std::string text) {
    TakePackagedListReading(list_comparison::read_packaged_list(std::move(text), std::exchange(dicPackagePath, {})));
}

void VersionMgr::TakePackagedListReading(list_comparison::MapReading reading) {
    // Comes first because the map was taken out of the member for the reading; rethrowing the
    // error before this would lose it.
    dicPackagePath = std::move(reading.map);
    // The version line counts even when a later line ended the reading.
    if (reading.version) {
        packageResVersion = reading.version;
        GameDefine::baseVersion = *reading.version;
    }
    if (reading.error) std::rethrow_exception(reading.error);
}

void VersionMgr::GetLocalDownResVersion() {
    std::string path = data_root() + "/" + versionFile;
    // GetResEnd follows whether or not there is a record: a missing file is no error, but one that
    // cannot be read ends the chain with its exception.
    Runner().start_steps(TakeLocalRecordThen(std::move(path), [this] { GetResEnd(); }));
}

engine::Steps VersionMgr::TakeLocalRecordThen(std::string path, std::function<void()> then) {
    auto keep = weak_from_this().lock();
    // No record, or a short one (the common case), is read at once like a short list: one stat
    // and a small read, where the worker's round trip would cost a frame. A long one is read
    // on the worker, as it may be as long as the lists.
    std::error_code error;
    // The error_code forms are used so that a missing or unreadable path does not throw here. The
    // read itself reports such errors later.
    const auto status = std::filesystem::status(path, error);
    // A size that cannot be read counts as long, because file_size then returns the largest value
    // of its type, which is over the limit. So does anything other than a regular file, such as a
    // folder.
    const bool small = status.type() == std::filesystem::file_type::not_found ||
                       (status.type() == std::filesystem::file_type::regular &&
                        std::filesystem::file_size(path, error) <= kListBytesReadAtOnce && !error);
    // One function serves both ways, called directly or on the worker. It owns the path and the
    // map, so it touches no member.
    std::function<RecordReading(const std::atomic<bool>&)> read =
        [path = std::move(path), map = std::exchange(dicDownLoadLocalPath, {})](const std::atomic<bool>&) mutable {
            RecordReading out;
            try {
                if (engine::files::is_file(path)) {
                    out.found = true;
                    std::string text = engine::files::read_text(path);
                    out.reading = list_comparison::read_local_record(std::move(text), std::move(map));
                    return out;
                }
            } catch (...) {
                // Kept instead of thrown, so that the map still travels back and
                // TakeLocalRecordReading can restore it before it rethrows. When read_text fails,
                // the map has not been moved yet.
                out.reading.error = std::current_exception();
            }
            out.reading.map = std::move(map);
            return out;
        };
    RecordReading record;
    if (small) {
        // Fills the place of the worker's stop flag, which this function ignores.
        const std::atomic<bool> running{false};
        record = read(running);
    } else {
        record = co_await engine::on_worker(std::move(read));
    }
    TakeLocalRecordReading(std::move(record.reading));
    // Without a file the map came back unchanged and no version was read, so there is nothing new
    // to weigh against the package.
    if (record.found) ForgetRecordOlderThanPackage();
    then();
}

void VersionMgr::TakeLocalRecord(std::string text) {
    TakeLocalRecordReading(
        list_comparison::read_local_record(std::move(text), std::exchange(dicDownLoadLocalPath, {})));
}

void VersionMgr::TakeLocalRecordReading(list_comparison::MapReading reading) {
    dicDownLoadLocalPath = std::move(reading.map);
    // A record without a version line leaves the earlier value standing.
    if (reading.version) downLocalResVersion = reading.version;
    if (reading.error) std::rethrow_exception(reading.error);
}

void VersionMgr::ForgetRecordOlderThanPackage() {
    // After an app upgrade the package is newer than what the record describes: its copies
    // must not shadow the packaged ones. The files stay; the next complete update rewrites it.
    if (!downLocalResVersion || !packageResVersion) return;
    // Texts that are not versions cannot be ordered, so such a record is kept rather than judged.
    if (!is_version_text(*downLocalResVersion) || !is_version_text(*packageResVersion)) return;
    // Equal versions keep the record: with the package at 1.3, a record of 1.3 stays and one of
    // 1.2 is dropped.
    if (compare_version_texts(*downLocalResVersion, *packageResVersion) >= 0) return;
    Debug::Log("Local download record " + *downLocalResVersion + " is older than the package " + *packageResVersion +
               ", not used");
    // Both are cleared together: without a version CompareVersion looks at the package alone, and
    // with an empty map no copy counts as recorded. The record's file is not touched.
    downLocalResVersion.reset();
    dicDownLoadLocalPath.clear();
}

void VersionMgr::GetResEnd() {
    // The versions are compared first because the file-by-file comparison may have to digest files
    // on disk; it runs only when the server is ahead.
    if (!CompareVersion()) {
        if (checkVersionEvent) checkVersionEvent(!listNeedUpdate.empty());
        return;
    }
    Runner().start_steps(CompareMd5LocalThen([this] {
        if (checkVersionEvent) checkVersionEvent(!listNeedUpdate.empty());
    }));
}

// True when the server is newer than the package and, if a record exists, newer than that too.
// Server 1.5 and package 1.3 give true without a record or with one of 1.4, but false with one of
// 1.5. An absent server or package version throws.
bool VersionMgr::CompareVersion() {
    int c1 = CompareStringVersions(downCdnResVersion, packageResVersion);
    if (!downLocalResVersion || downLocalResVersion->empty()) return c1 > 0;
    return c1 > 0 && CompareStringVersions(downCdnResVersion, downLocalResVersion) > 0;
}

int VersionMgr::CompareStringVersions(const std::optional<std::string>& version1,
                                      const std::optional<std::string>& version2) {
    Debug::Log("VersionCompare version1:" + text_or_empty(version1) + " version2:" + text_or_empty(version2));
    if (!version1 || !version2) throw engine::NullReferenceError("a version text is absent");
    return compare_version_texts(*version1, *version2);
}

// Runs the whole comparison on the calling thread, digests included, so it can hold up the frame.
// GetResEnd takes CompareMd5LocalThen instead.
void VersionMgr::CompareMd5Local() {
    listNeedUpdate.clear();
    auto outcome =
        list_comparison::compare(listFile, dicPackagePath, dicDownLoadLocalPath, data_root() + "/", *m_localFiles);
    WriteLog(outcome.log);
    TakeComparison(std::move(outcome));
}

engine::Steps VersionMgr::CompareMd5LocalThen(std::function<void()> then) {
    auto keep = weak_from_this().lock();
    // Emptied before the wait, so that nobody reads the previous check's files as the result while
    // the worker compares.
    listNeedUpdate.clear();
    // Built here because data_root() may throw and reads a global setting; the worker gets the
    // finished text.
    std::string root = data_root() + "/";
    // Read in place on the worker: nothing writes the lists or the record until this answers,
    // and the work keeps the manager alive (it is let go of on the main thread).
    std::function<list_comparison::Outcome(const std::atomic<bool>&)> compare =
        [this, owner = shared_from_this(), files = m_localFiles,
         root = std::move(root)](const std::atomic<bool>& stop) {
            return list_comparison::compare(listFile, dicPackagePath, dicDownLoadLocalPath, root, *files, &stop);
        };
    auto outcome = co_await engine::on_worker(std::move(compare));
    // A stopped comparison is incomplete, so its partial result is dropped and `then` is not
    // called.
    if (outcome.stopped) co_return;
    co_await WriteLogOverFrames(outcome.log);
    TakeComparison(std::move(outcome));
    then();
}

void VersionMgr::TakeComparison(list_comparison::Outcome outcome) {
    // `recorded` holds positions in listFile, so the list must still be the one that was compared.
    // The entries they point at are added to the local record with the list's MD5.
    for (std::uint32_t i : outcome.recorded) {
        const auto& entry = listFile.entries()[i];
        dicDownLoadLocalPath.set(listFile.path_of(entry), listFile.md5_of(entry));
    }
    listNeedUpdate = std::move(outcome.need_update);
    if (outcome.error) std::rethrow_exception(outcome.error);
    // Reached only when the comparison carried no error: after a partial one, no record entry is
    // removed.
    dicDownLoadLocalPath.erase_all(outcome.shadowed);
}

// Writes at most `most` lines starting at `from` and returns the position to continue at. Lines
// silenced by the log switch are passed over without counting: with the switch off and `most` at
// 2, the kinds Info, EngineWarning, Info, EngineWarning, EngineWarning write positions 1 and 3 and
// return 4.
std::size_t VersionMgr::WriteLog(const LogLines& lines, std::size_t from, std::size_t most) {
    std::size_t written = 0;
    std::size_t i = from;
    for (; i < lines.size() && written < most; ++i) {
        switch (lines.kind(i)) {
            case LogLines::Kind::Info:
                if (!Debug::EnableLog) continue;
                Debug::Log(lines.text(i));
                break;
            case LogLines::Kind::Error:
                if (!Debug::EnableLog) continue;
                Debug::LogError(lines.text(i));
                break;
            case LogLines::Kind::EngineWarning:
                engine::Log::warning(lines.text(i));
                break;
        }
        ++written;
    }
    return i;
}

// Takes the lines by reference, so the caller must await these steps to their end while it still
// owns them, as both callers here do before they move the reading on. Lines that fit into one
// portion cost no frame.
engine::Steps VersionMgr::WriteLogOverFrames(const LogLines& lines) {
    for (std::size_t next = WriteLog(lines, 0, kLogLinesPerFrame); next < lines.size();
         next = WriteLog(lines, next, kLogLinesPerFrame))
        co_await engine::next_frame();
}

// ---- download

std::int64_t VersionMgr::CalculateTotalDownloadSize() const {
    // A negative size is caught before it is added, and the builtin reports an overflow instead of
    // causing one, which would be undefined for signed numbers. An empty list gives 0.
    std::int64_t total = 0;
    for (const auto& item : listNeedUpdate)
        if (item.res_size < 0 || __builtin_add_overflow(total, item.res_size, &total))
            throw engine::ArgumentOutOfRangeError("the sizes of the files to download do not add up to a byte count");
    return total;
}

void VersionMgr::ReportStoreFailure(const std::string& description) {
    Debug::LogError("write download file to disk exception " + description);
    // Also for the operator, whose log does not depend on the game's log switch.
    engine::Log::error("Update stopped: a file could not be stored: " + description);
}

void VersionMgr::DownLoadFiles(std::function<void(float)> progress, std::function<void()> event) {
    // Comes first because it throws on impossible sizes, while no state has been changed and no
    // file touched.
    std::int64_t size = CalculateTotalDownloadSize();
    GameDefine::totalSize = size;
    char megabytes[64];
    // 1,048,576 bytes make one megabyte here, so 1,572,864 bytes are shown as 1.50.
    std::snprintf(megabytes, sizeof megabytes, "%.2f", static_cast<double>(size) / 1048576.0);
    Debug::Log(std::string("需要下载的资源的总大小: ") + megabytes + " MB");
    // Nothing to fetch: the callback runs inside this call, and neither a store nor a new record
    // is made.
    if (listNeedUpdate.empty()) {
        m_isDone = true;
        if (event) event();
        return;
    }
    downLoadEvent = std::move(event);
    downLoadProgress = std::move(progress);
    const std::string record = data_root() + "/" + versionFile;
    // The reporter stays in the store after this function has returned, so it owns a copy of the
    // record's path. That path tells a failed record from a failed resource file, which get
    // different messages.
    m_store = std::make_unique<UpdateStore>(data_root(), [record](const UpdateStore::Failure& failure) {
        if (failure.path == record) {
            engine::Log::error("Update stopped: the local download record could not be written: " + failure.describe());
            return;
        }
        ReportStoreFailure(failure.describe());
    });
    if (!m_store->begin(versionFile, listNeedUpdate, dicDownLoadLocalPath)) return;
    DropKeptBytesOfOtherFiles();
    // std::max keeps a negative _downloadIndex from becoming a huge unsigned number here;
    // DownloadUpdateFiles still refuses the negative value itself.
    m_schedule =
        DownloadSchedule(listNeedUpdate.size(), static_cast<std::size_t>(GameDefine::settings().parallel_downloads),
                         static_cast<std::size_t>(std::max(_downloadIndex, 0)));
    m_recordHandedOver = false;
    if (StartWithPatchIndex()) return;
    DownloadUpdateFiles(_downloadIndex);
}

void VersionMgr::DropKeptBytesOfOtherFiles() {
    std::vector<std::string> resumed;
    for (const auto& item : listNeedUpdate) {
        // Must stay the same test as in StageFile. Were they to differ, this could drop bytes that
        // StageFile is about to continue, or keep some that nobody resumes.
        if (static_cast<double>(item.res_size) >= GameDefine::settings().resume_min_bytes)
            resumed.push_back(*item.res_path);
        // A patch is staged beside its file, resumable whatever its size.
        if (GameDefine::settings().delta_patches) resumed.push_back(*item.res_path + ".patch");
    }
    m_store->drop_kept_bytes_except(resumed);
}

// The point the download chain returns to after a stored file, a retry's wait, a wait for room and
// a wait for commits. It starts what may start or finishes the update. `index` is only checked for
// its sign; which file comes next is the schedule's decision.
void VersionMgr::DownloadUpdateFiles(std::int32_t index) {
    if (index < 0) throw engine::ArgumentOutOfRangeError("download index " + std::to_string(index));
    if (!m_store) throw engine::NullReferenceError("DownLoadFiles has not started the download");
    // A failed store ends the chain for good: nothing is started or waited for, and downLoadEvent
    // is not called.
    if (!m_store->sound()) return;
    if (!m_schedule.all_stored()) {
        StartDownloads();
        return;
    }
    // Here "stored" means handed to the background commits, so FinishDownload still has to wait
    // until they are through.
    FinishDownload();
}

void VersionMgr::StartDownloads() {
    while (m_schedule.can_start()) {
        // The disk is slower than the network: the next file waits until the commits catch up.
        if (!m_store->has_room()) {
            WaitForRoom();
            return;
        }
        // False means that the store has failed, so no further file is started. Requests already
        // under way meet the same failure when they finish.
        if (!RequestFile(*m_schedule.start_next())) return;
    }
}

void VersionMgr::WaitForRoom() {
    // Several finished downloads can arrive here while the disk is behind; one waiting chain is
    // enough, and more would each start downloads when room returns.
    if (m_waitingForRoom) return;
    m_waitingForRoom = true;
    Runner().start_steps(WaitForRoomThen([this, keep = weak_from_this().lock()] {
        m_waitingForRoom = false;
        // Another manager has taken over, so this one must not go on storing files.
        if (instance.get() != this) return;
        DownloadUpdateFiles(_downloadIndex);
    }));
}

// Also ends when the store fails or is gone, as room might then never come; DownloadUpdateFiles,
// reached through `then`, does the stopping. These steps hold no reference to the manager
// themselves: the one captured in `then` keeps it alive while they run.
engine::Steps VersionMgr::WaitForRoomThen(std::function<void()> then) {
    while (m_store && !m_store->has_room() && m_store->sound()) co_await engine::next_frame();
    then();
}

// The whole file is requested only when TryPatch has not taken the file on.
bool VersionMgr::RequestFile(std::size_t index) {
    if (TryPatch(index)) return true;
    return RequestWholeFile(index);
}

bool VersionMgr::RequestWholeFile(std::size_t index) {
    const ResItem& item = listNeedUpdate.at(index);
    Debug::Log("Begin download update files " + *item.res_url);
    auto sink = StageFile(item);
    if (!sink) return false;  // a failed store: the chain stops
    // Entered before the request starts, so the callback finds its sink even when a request fails
    // inside the call to Download.
    m_receiving[index] = sink;
    auto callback = [this, index, keep = weak_from_this().lock()](const std::shared_ptr<engine::HttpRequest>& request) {
        OnUpdateFileDownloadFinised(index, request);
    };
    Runner().Download(FileAddress(item), std::move(callback), -1, std::move(sink));
    return true;
}

std::string VersionMgr::FileAddress(const ResItem& item) const {
    return resource_address::file(*item.res_url, *item.res_md5);
}

std::shared_ptr<engine::FileDownload> VersionMgr::StageFile(const ResItem& item) {
    // The MD5 is always compared with the list; SHA-256 is needed only for the signed metadata, so
    // its cost is saved without it.
    const auto digests =
        m_listMetadata ? engine::FileDownload::Digests::Md5AndSha256 : engine::FileDownload::Digests::Md5;
    // A large file's bytes stay across attempts and restarts, for exactly this listed file.
    std::optional<engine::FileDownload::Identity> resume;
    if (static_cast<double>(item.res_size) >= GameDefine::settings().resume_min_bytes)
        resume = engine::FileDownload::Identity{*item.res_url, item.res_size, *item.res_md5};
    return m_store->stage(*item.res_path, item.res_size, digests, std::move(resume));
}

// Passed through up to three times, each time by way of DownloadUpdateFiles: first to wait for the
// files' commits, then to hand over the record and wait for that, and finally, with
// m_recordHandedOver set, to report the end.
void VersionMgr::FinishDownload() {
    // The record may only name files that are on disk: the last commits are waited for frame
    // by frame, and the record is handed over only when every one of them succeeded. It is
    // written on the commits' thread too, and the callbacks wait until it is in place.
    if (!m_store->idle()) {
        Runner().start_steps(
            WaitForCommitsThen([this, keep = weak_from_this().lock()] { DownloadUpdateFiles(_downloadIndex); }));
        return;
    }
    // Idle only says that the commits have ended, not that they succeeded, so both tests are
    // needed and in this order.
    if (!m_store->sound()) return;
    if (!m_recordHandedOver) {
        // Entered only now, when the files are known to be on disk. Entries of files that were not
        // part of this update stay in the record.
        for (const auto& item : listNeedUpdate) dicDownLoadLocalPath.set(*item.res_path, *item.res_md5);
        const std::string text = resource_list::record_text(text_or_empty(downCdnResVersion), dicDownLoadLocalPath);
        if (!m_store->commit_bytes(versionFile, std::vector<std::uint8_t>(text.begin(), text.end()))) return;
        m_recordHandedOver = true;
        Runner().start_steps(
            WaitForCommitsThen([this, keep = weak_from_this().lock()] { DownloadUpdateFiles(_downloadIndex); }));
        return;
    }
    // Set before the callbacks run, so that they already find the download finished.
    m_isDone = true;
    if (downLoadProgress) downLoadProgress(1.0f);
    if (downLoadEvent) downLoadEvent();
}

void VersionMgr::OnUpdateFileDownloadFinised(std::size_t index,
                                             const std::shared_ptr<engine::HttpRequest>& webRequest) {
    std::shared_ptr<engine::FileDownload> received;
    if (auto found = m_receiving.find(index); found != m_receiving.end()) {
        // Taken out of the map at once, so that a retry can enter a new sink under the same index.
        received = std::move(found->second);
        m_receiving.erase(found);
    }
    if (!webRequest) {
        // No request means that the transfer failed. If the disk was the cause, the store has
        // failed and another attempt would not help; otherwise the file is tried again.
        if (received && m_store->aborted(*received)) return;
        RetryDownload(index);
        return;
    }
    Debug::Log(webRequest->url());
    const ResItem& item = listNeedUpdate.at(index);
    std::string path = data_root() + "/" + *item.res_path;
    Debug::Log(path);
    if (!received) throw engine::NullReferenceError("a download finished that was not staged");
    // Nothing is stored once an earlier file could not be: this request was in flight.
    if (!m_store->sound()) return;
    auto result = m_store->finish(*received);
    if (!result) return;
    if (!AcceptReceived(item, *result)) {
        // A refused file passes its sink along, so the next attempt waits until the wrong bytes
        // are gone. The broken transfer above passes none, because the bytes it kept may be
        // continued.
        RetryDownload(index, std::move(received));
        return;
    }
    if (!m_store->commit(*received)) return;
    FileStored(index);
}

void VersionMgr::FileStored(std::size_t index) {
    m_schedule.stored(index);
    // Files can finish out of order, so this is not a count: with 0 and 2 stored and 1 still on
    // its way, it is 1.
    _downloadIndex = static_cast<std::int32_t>(m_schedule.first_not_stored());
    DownloadUpdateFiles(_downloadIndex);
}

bool VersionMgr::AcceptReceived(const ResItem& item, const engine::FileDownload::Result& received) const {
    // Only the bytes the list describes may be stored: anything else is a failed download.
    if (received.size != item.res_size) {
        const std::string detail = *item.res_url + ": got " + std::to_string(received.size) + " bytes, the list says " +
                                   std::to_string(item.res_size);
        Debug::LogError("Download size mismatch " + detail);
        engine::Log::warning("Update: download refused, size mismatch " + detail);
        return false;
    }
    // Compared as text, so upper and lower case count as different.
    if (received.md5_hex != *item.res_md5) {
        const std::string detail = *item.res_url + ": got " + received.md5_hex + ", the list says " + *item.res_md5;
        Debug::LogError("Download MD5 mismatch " + detail);
        engine::Log::warning("Update: download refused, MD5 mismatch " + detail);
        return false;
    }
    if (auto problem = SignedFileProblem(item, received)) {
        Debug::LogError("Download refused " + *item.res_url + ": " + *problem);
        engine::Log::warning("Update: download refused, not the signed file: " + *item.res_url + ": " + *problem);
        return false;
    }
    return true;
}

std::optional<std::string> VersionMgr::SignedFileProblem(const ResItem& item,
                                                         const engine::FileDownload::Result& received) const {
    // An absent result means no objection, and that is also the answer for an unsigned list, where
    // size and MD5 alone decide.
    if (!m_listMetadata) return std::nullopt;
    // A missing digest refuses the file instead of letting the signature check drop out unnoticed.
    if (!received.sha256) return "its SHA-256 was not computed";
    return list_trust::file_problem(*m_listMetadata, *item.res_path, received.size, *received.sha256);
}

void VersionMgr::RetryDownload(std::size_t index, std::shared_ptr<engine::FileDownload> previous) {
    // At least a frame passes between two attempts, so a request that fails inside its own
    // call never makes this recurse. The file keeps its place while it waits; the others go on.
    const int failures = m_schedule.failed(index);
    Runner().start_steps(
        WaitBeforeRetryThen(failures, std::move(previous), [this, index, keep = weak_from_this().lock()] {
            // A newer manager owns the update now: two chains must not store the same files.
            if (instance.get() != this) return;
            // Must come before DownloadUpdateFiles, which starts only files the schedule has
            // ready.
            m_schedule.ready_again(index);
            DownloadUpdateFiles(_downloadIndex);
        }));
}

// `previous` is null after a broken transfer, and then the backoff is the only wait. Held by
// value, it keeps the sink alive until it has drained.
engine::Steps VersionMgr::WaitBeforeRetryThen(int failures, std::shared_ptr<engine::FileDownload> previous,
                                              std::function<void()> then) {
    co_await WaitBeforeRetry(failures);
    // Bytes the refused file kept are still being dropped: the next attempt must not find them.
    while (previous && !previous->drained()) co_await engine::next_frame();
    then();
}

// Calls `then` after failed commits as well, since it does not look at the outcome; FinishDownload
// tests sound() once the store is idle.
engine::Steps VersionMgr::WaitForCommitsThen(std::function<void()> then) {
    while (m_store && !m_store->idle()) co_await engine::next_frame();
    then();
}

bool VersionMgr::WriteUpdateFileToDisk(const std::string& path, const std::vector<std::uint8_t>& content) {
    const std::string prefix = data_root() + "/";
    // The prefix ends in a slash, so with the root "/data" the path "/data2/x" is refused, while
    // "/data/a/b" is stored as "a/b".
    if (!m_store || path.rfind(prefix, 0) != 0)
        throw engine::ArgumentOutOfRangeError("\"" + path + "\" is not a file of this update");
    return m_store->write(std::string_view(path).substr(prefix.size()), content);
}

// ---- loading stage

void VersionMgr::LoadAllAsset(std::function<void()> end) {
    loadEnd = std::move(end);
    Runner().start_steps(LoadAllAsset());
}

engine::Steps VersionMgr::LoadAllAsset() {
    auto keep = weak_from_this().lock();
    // Adds only paths that dicDownLoadPath lacks; an MD5 already entered there is not overwritten
    // by the list's.
    for (const auto& entry : listFile.entries())
        if (!dicDownLoadPath.has(listFile.path_of(entry)))
            dicDownLoadPath.set(listFile.path_of(entry), listFile.md5_of(entry));
    HotDllMgr::InitAot();
    // Gives up a frame, so loadEnd never runs in the same frame as the preparation above.
    co_await engine::next_frame();
    if (loadEnd) loadEnd();
}
