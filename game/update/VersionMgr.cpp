#include "game/update/VersionMgr.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <filesystem>

#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/http/HttpClient.h"
#include "engine/json/Json.h"
#include "engine/prefs/Prefs.h"
#include "game/hot/HotDllMgr.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/launch/Launcher.h"
#include "game/net/NetUrl.h"
#include "game/update/DownloadMgr.h"
#include "game/update/MsgData.h"
#include "game/update/ResourceList.h"
#include "game/update/UpdateData.h"
#include "game/update/VersionHelper.h"
#include "sdk/SdkMgr.h"

namespace {

std::string text_or_empty(const std::optional<std::string>& text) { return text ? *text : std::string(); }

// The writable data folder, root of every stored file: never the file system's root.
const std::string& data_root() {
    if (DownloadConfig::downLoadPath.empty())
        throw engine::IoError("DownloadConfig.downLoadPath is empty: no writable data folder is set");
    return DownloadConfig::downLoadPath;
}

bool failed(engine::HttpResult result) {
    return result == engine::HttpResult::ConnectionError || result == engine::HttpResult::ProtocolError ||
           result == engine::HttpResult::DataProcessingError;
}

// A packaged folder given as a plain path becomes a file:// address for the request facility.
std::string file_address(const std::string& path) {
    std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
    std::string out = "file://";
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : absolute) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Components of a version text; -1 marks a component the text lacks.
std::optional<std::array<long long, 4>> parse_version(std::string_view text) {
    std::array<long long, 4> parts{-1, -1, -1, -1};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
        while (!part.empty() && space(part.front())) part.remove_prefix(1);
        while (!part.empty() && space(part.back())) part.remove_suffix(1);
        if (part.empty() || count == 4) return std::nullopt;
        long long value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
            if (value > 2147483647LL) return std::nullopt;
        }
        parts[count++] = value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count < 2) return std::nullopt;
    return parts;
}

}  // namespace

int compare_version_texts(std::string_view version1, std::string_view version2) {
    auto a = parse_version(version1);
    if (!a) throw engine::FormatError("\"" + resource_list::printable(version1) + "\" is not a version text");
    auto b = parse_version(version2);
    if (!b) throw engine::FormatError("\"" + resource_list::printable(version2) + "\" is not a version text");
    for (std::size_t i = 0; i < 4; ++i)
        if ((*a)[i] != (*b)[i]) return (*a)[i] < (*b)[i] ? -1 : 1;
    return 0;
}

bool is_version_text(std::string_view version) { return parse_version(version).has_value(); }

// ---- OrderedMap

namespace {
std::uint32_t offset_of(std::size_t value) {
    if (value > 0xffffffffu) throw engine::ArgumentOutOfRangeError("a resource list larger than 4 GiB");
    return static_cast<std::uint32_t>(value);
}
}  // namespace

std::uint32_t VersionMgr::OrderedMap::store(std::string_view text) {
    std::uint32_t at = offset_of(m_text.size());
    offset_of(m_text.size() + text.size());
    m_text.append(text);
    return at;
}

std::size_t VersionMgr::OrderedMap::find(std::string_view key, std::uint64_t hash) const {
    std::size_t position =
        m_index.find(key, hash, [this](std::size_t i) { return key_of(m_entries[i]); });
    return position != PathIndex::npos && !m_entries[position].erased ? position : PathIndex::npos;
}

std::optional<std::string_view> VersionMgr::OrderedMap::get(std::string_view key) const {
    std::size_t position = find(key);
    if (position == PathIndex::npos) return std::nullopt;
    return value_of(m_entries[position]);
}

std::optional<std::string_view> VersionMgr::OrderedMap::get(std::string_view key, std::size_t& hint) const {
    std::size_t next = hint + 1;
    if (next < m_entries.size() && !m_entries[next].erased && key_of(m_entries[next]) == key) {
        hint = next;
        return value_of(m_entries[next]);
    }
    std::size_t position = find(key);
    if (position == PathIndex::npos) return std::nullopt;
    hint = position;
    return value_of(m_entries[position]);
}

void VersionMgr::OrderedMap::append(std::string_view key, std::string_view value, std::uint64_t hash) {
    Entry entry{};
    entry.key_size = static_cast<std::uint32_t>(key.size());
    entry.key = store(key);
    entry.value_size = static_cast<std::uint32_t>(value.size());
    entry.value = store(value);
    entry.erased = false;
    m_entries.push_back(entry);
    m_index.put(key_of(entry), hash, m_entries.size() - 1, [this](std::size_t i) { return key_of(m_entries[i]); });
    ++m_size;
}

void VersionMgr::OrderedMap::set(std::string_view key, std::string_view value) {
    if (inside(key) || inside(value)) {
        set(std::string(key), std::string(value));
        return;
    }
    std::uint64_t hash = PathIndex::hash(key);
    std::size_t position = find(key, hash);
    if (position == PathIndex::npos) {
        append(key, value, hash);
        return;
    }
    Entry& entry = m_entries[position];
    if (value_of(entry) == value) return;
    entry.value_size = static_cast<std::uint32_t>(value.size());
    entry.value = store(value);
}

bool VersionMgr::OrderedMap::inside(std::string_view text) const {
    return !m_text.empty() && text.data() >= m_text.data() && text.data() < m_text.data() + m_text.size();
}

void VersionMgr::OrderedMap::add(std::string_view key, std::string_view value) {
    if (inside(key) || inside(value)) {  // views into the buffer would not survive its growth
        add(std::string(key), std::string(value));
        return;
    }
    // One probe: the entry goes in first and comes out again when the key was there.
    Entry entry{};
    entry.key_size = static_cast<std::uint32_t>(key.size());
    entry.key = store(key);
    entry.value_size = static_cast<std::uint32_t>(value.size());
    entry.value = store(value);
    entry.erased = false;
    m_entries.push_back(entry);
    const std::string_view stored = key_of(entry);
    std::size_t existing = m_index.insert(stored, PathIndex::hash(stored), m_entries.size() - 1,
                                          [this](std::size_t i) { return key_of(m_entries[i]); });
    if (existing == PathIndex::npos) {
        ++m_size;
        return;
    }
    m_entries.pop_back();
    m_text.resize(entry.key);
    if (!m_entries[existing].erased)
        throw engine::DuplicateKeyError("an item with the same key has already been added: " +
                                        resource_list::printable(key));
    // The key was erased before: it comes back as a new entry at the end.
    append(key, value, PathIndex::hash(key));
}

void VersionMgr::OrderedMap::erase(std::string_view key) { erase_all({std::string(key)}); }

void VersionMgr::OrderedMap::erase_all(const std::vector<std::string>& drop) {
    for (const auto& key : drop) {
        std::size_t position = find(key);
        if (position == PathIndex::npos) continue;
        m_entries[position].erased = true;
        --m_size;
    }
    if (m_entries.size() > 2 * m_size + 16) compact();
}

void VersionMgr::OrderedMap::compact() {
    OrderedMap kept;
    kept.reserve(m_size, m_text.size());
    for_each([&kept](std::string_view key, std::string_view value) { kept.add(key, value); });
    *this = std::move(kept);
}

void VersionMgr::OrderedMap::clear() {
    m_text.clear();
    m_entries.clear();
    m_index.clear();
    m_size = 0;
}

void VersionMgr::OrderedMap::reserve(std::size_t count, std::size_t bytes) {
    m_entries.reserve(count);
    m_index.reserve(count);
    if (bytes) m_text.reserve(bytes);
}

std::vector<std::string> VersionMgr::OrderedMap::keys() const {
    std::vector<std::string> out;
    out.reserve(m_size);
    for_each([&out](std::string_view key, std::string_view) { out.emplace_back(key); });
    return out;
}

// ---- construction

VersionMgr::VersionMgr() {
    auto* object = engine::Engine::current().scene().create_object("DownloadMgr");
    m_DownloadMgr = object->add_component<DownloadMgr>();
}

VersionMgr::~VersionMgr() = default;

std::shared_ptr<VersionMgr> VersionMgr::Create() {
    auto manager = std::make_shared<VersionMgr>();
    instance = manager;
    return manager;
}

void VersionMgr::ResetForTests() { instance.reset(); }

void VersionMgr::set_ResVersion(const std::string& value) {
    _resVersion = value;
    engine::Prefs::store().set("ResVersion", value);
}

void VersionMgr::set_AppVersion(const std::string& value) {
    _appVersion = value;
    engine::Prefs::store().set("AppVersion", value);
}

DownloadMgr* VersionMgr::download_mgr() const { return m_DownloadMgr.get(); }

DownloadMgr& VersionMgr::Runner() const {
    DownloadMgr* runner = m_DownloadMgr.get();
    if (!runner) throw engine::NullReferenceError("the DownloadMgr component of the version manager is gone");
    return *runner;
}

bool VersionMgr::CheckFileIsInVersionFile(const std::string& path) const { return dicDownLoadLocalPath.has(path); }

// ---- version check

void VersionMgr::StartCheckVersion(std::function<void(bool)> versionCheckEvent) {
    m_isDone = false;
    checkVersionEvent = std::move(versionCheckEvent);
    CheckResVersion();
}

void VersionMgr::CheckResVersion() {
    GetResData();
    Debug::Log("*CheckResVersion***11222");
}

void VersionMgr::GetResData() {
    if (!GameDefine::isVersion) {
        if (checkVersionEvent) checkVersionEvent(false);
        return;
    }
    std::string url = GetVersionUrl();
    Runner().start_steps(SendGet(
        url, [this, keep = weak_from_this().lock()](const std::optional<std::string>& json) { ResCallBack(json); },
        true));
}

std::string VersionMgr::GetVersionUrl() {
    if (!Launcher::instance) throw engine::NullReferenceError("no launcher is running (Launcher.instance is absent)");
    if (!Launcher::instance->netUrl) throw engine::NullReferenceError("the launcher has no netUrl");
    std::string url = Launcher::instance->netUrl->GetUrl("/tv3update", true);
    Debug::Log(url);
    return url;
}

engine::Steps VersionMgr::SendGet(std::string url, std::function<void(const std::optional<std::string>&)> callBack,
                                  bool isHead) {
    auto keep = weak_from_this().lock();
    Debug::Log("++++" + url);
    auto request = engine::HttpRequest::get(url);
    if (isHead) request->set_header("Content-Type", "application/x-www-form-urlencoded");
    engine::http().send(request);
    co_await engine::until_done(request);
    if (failed(request->result())) {
        Debug::LogError("Connect Error:" + request->error());
        co_return;
    }
    std::optional<std::string> text = request->text();
    if (text && !text->empty()) {
        MsgData message = engine::json::from_text<MsgData>(*text);
        try {
            auto answer = engine::json::parse(*text);
            if (!answer.contains("data")) throw engine::KeyNotFoundError("the answer has no member \"data\"");
            std::string data = engine::json::write(answer["data"]);
            if (message.ecp == 1) {
                Debug::Log("ResCallBack:" + data);
                std::erase(data, '"');
                auto plain = engine::json::parse(SdkMgr::Instance().GetDecryptData(data));
                if (!plain.is_object() || !plain.contains("data"))
                    throw engine::KeyNotFoundError("the deciphered answer has no member \"data\"");
                text = engine::json::write(plain["data"]);
            }
        } catch (const std::exception& error) {
            Debug::LogError("解析错误:" + engine::describe_exception(error));
        }
    }
    Debug::Log(text_or_empty(request->text()));
    if (callBack) callBack(text);
}

void VersionMgr::ResCallBack(const std::optional<std::string>& json) {
    Debug::Log("ResCallBack: " + text_or_empty(json));
    if (!json) throw engine::NullReferenceError("the version-check answer has no body");
    std::string payload = *json;
    auto tree = engine::json::parse(payload);
    if (tree.is_object() && tree.contains("data")) payload = engine::json::write(tree["data"]);
    UpdateData data = engine::json::from_text<UpdateData>(payload);
    Debug::Log("ResURL: " + text_or_empty(data.url));
    if (!data.url) GameDefine::ResURL = "";
    // Only a web address may become the resource base: every download address is built on it.
    if (!resource_list::is_http_address(text_or_empty(data.url))) {
        Debug::LogError("ResURL is not an http or https address: " + resource_list::printable(text_or_empty(data.url)));
        return;
    }
    GameDefine::ResURL = *data.url;
    Runner().start_steps(SendGetRes(
        GameDefine::ResURL + versionConfig,
        [this, keep = weak_from_this().lock()](const std::optional<std::string>& text) { DownLoadResConfig(text); },
        false));
}

engine::Steps VersionMgr::SendGetRes(std::string url, std::function<void(const std::optional<std::string>&)> callBack,
                                     bool isHead) {
    auto keep = weak_from_this().lock();
    Debug::Log(url);
    auto request = engine::HttpRequest::get(url);
    if (isHead) request->set_header("Content-Type", "application/x-www-form-urlencoded");
    engine::http().send(request);
    co_await engine::until_done(request);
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
    TakeServerList(*info);
    GetPackageResVersion();
}

namespace {
// An upper bound of the entries of a list, to size its tables once.
std::size_t line_count(std::string_view text) {
    std::size_t count = 1;
    const char* end = text.data() + text.size();
    for (const char* at = text.data(); at < end; ++at) {
        at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (!at) break;
        ++count;
    }
    return count;
}
}  // namespace

void VersionMgr::TakeServerList(std::string_view text) {
    // One reading per manager: the entries are offsets into this copy of the text, read from
    // the caller's text, so the cleaned MD5s appended to the copy move nothing being read.
    listText.assign(text);
    listBase = GameDefine::ResURL;
    listFile.clear();
    dicFile.clear();
    const std::size_t lines = line_count(text);
    listFile.reserve(lines);
    dicFile.reserve(lines);
    const std::string_view stored = text;
    auto path_at = [this](std::size_t i) { return path_of(listFile[i]); };

    std::vector<std::string_view> fields;
    resource_list::for_each_line(stored, [&](std::string_view line) {
        resource_list::split_fields(line, fields);
        if (fields[0] == "version") {
            std::string version(resource_list::field(fields, 1, line));
            downCdnResVersion = version;
            GameDefine::resVersion = version;
            return;
        }
        std::string_view path = fields[0];
        std::string_view md5 = resource_list::field(fields, 1, line);
        std::int64_t size = resource_list::parse_size(resource_list::field(fields, 2, line));
        // The path names a file below the data root: refuse anything that could leave it.
        if (auto problem = resource_list::path_problem(path)) {
            Debug::LogError("Skipped list entry \"" + resource_list::printable(path) + "\": " + *problem);
            return;
        }
        ListEntry entry{};
        entry.path = offset_of(static_cast<std::size_t>(path.data() - stored.data()));
        entry.path_size = static_cast<std::uint32_t>(path.size());
        if (!resource_list::has_line_end(md5)) {
            entry.md5 = offset_of(static_cast<std::size_t>(md5.data() - stored.data()));
            entry.md5_size = static_cast<std::uint32_t>(md5.size());
        } else {
            // Stored after the text, which never moves the entries' offsets.
            std::string clean = resource_list::without_line_ends(md5);
            entry.md5 = offset_of(listText.size());
            entry.md5_size = static_cast<std::uint32_t>(clean.size());
            listText.append(clean);
        }
        entry.size = size;
        listFile.push_back(entry);
        if (dicFile.insert(path, PathIndex::hash(path), listFile.size() - 1, path_at) != PathIndex::npos) {
            listFile.pop_back();
            throw engine::DuplicateKeyError("an item with the same key has already been added: " +
                                            resource_list::printable(path));
        }
    });
}

ResItem VersionMgr::item_of(const ListEntry& e) const {
    ResItem item;
    item.res_path = std::string(path_of(e));
    item.res_md5 = std::string(md5_of(e));
    item.res_url = listBase + *item.res_path;
    item.res_size = e.size;
    return item;
}

std::vector<ResItem> VersionMgr::list_file() const {
    std::vector<ResItem> items;
    items.reserve(listFile.size());
    for (const auto& entry : listFile) items.push_back(item_of(entry));
    return items;
}

void VersionMgr::GetPackageResVersion() {
    std::string path = engine::Engine::current().app().packaged_data_path;
    if (!path.empty() && path.back() != '/') path += "/";
    path += "VersionFile/Version.txt";
    if (path.find("://") == std::string::npos) path = file_address(path);
    Debug::Log("packageResPath: " + path);
    Runner().start_steps(ReadFileFromAndroid(path, [this, keep = weak_from_this().lock()] { GetLocalDownResVersion(); }));
}

engine::Steps VersionMgr::ReadFileFromAndroid(std::string path, std::function<void()> endCallBack) {
    auto keep = weak_from_this().lock();
    Debug::Log("ReadFileFromAndroid");
    auto request = engine::HttpRequest::get(path);
    engine::http().send(request);
    co_await engine::until_done(request);
    if (request->result() != engine::HttpResult::Success) {
        Debug::Log("ReadFileFromAndroid Error: " + request->error() + " ");
        co_return;
    }
    TakePackagedList(text_or_empty(request->text()));
    if (endCallBack) endCallBack();
}

void VersionMgr::TakePackagedList(std::string_view text) {
    dicPackagePath.reserve(dicPackagePath.size() + line_count(text), text.size());
    std::vector<std::string_view> fields;
    resource_list::for_each_line(text, [&](std::string_view line) {
        resource_list::split_fields(line, fields);
        if (fields[0] == "version") {
            std::string version(resource_list::field(fields, 1, line));
            packageResVersion = version;
            GameDefine::baseVersion = version;
            return;
        }
        std::string_view md5 = resource_list::field(fields, 1, line);
        if (!resource_list::has_line_end(md5)) dicPackagePath.add(fields[0], md5);
        else dicPackagePath.add(fields[0], resource_list::without_line_ends(md5));
    });
}

void VersionMgr::GetLocalDownResVersion() {
    std::string path = data_root() + "/" + versionFile;
    if (engine::files::is_file(path)) {
        TakeLocalRecord(engine::files::read_text(path));
        ForgetRecordOlderThanPackage();
    }
    GetResEnd();
}

void VersionMgr::TakeLocalRecord(std::string_view text) {
    std::vector<std::string_view> fields;
    resource_list::for_each_line(text, [&](std::string_view line) {
        resource_list::split_fields(line, fields);
        if (fields[0] == "version") {
            downLocalResVersion = std::string(resource_list::field(fields, 1, line));
            return;
        }
        dicDownLoadLocalPath.add(fields[0], resource_list::field(fields, 1, line));
    });
}

void VersionMgr::ForgetRecordOlderThanPackage() {
    // After an app upgrade the package is newer than what the record describes: its copies
    // must not shadow the packaged ones. The files stay; the next complete update rewrites it.
    if (!downLocalResVersion || !packageResVersion) return;
    if (!is_version_text(*downLocalResVersion) || !is_version_text(*packageResVersion)) return;
    if (compare_version_texts(*downLocalResVersion, *packageResVersion) >= 0) return;
    Debug::Log("Local download record " + *downLocalResVersion + " is older than the package " + *packageResVersion +
               ", not used");
    downLocalResVersion.reset();
    dicDownLoadLocalPath.clear();
}

void VersionMgr::GetResEnd() {
    if (CompareVersion()) CompareMd5Local();
    if (checkVersionEvent) checkVersionEvent(!listNeedUpdate.empty());
}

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

void VersionMgr::CompareMd5Local() {
    listNeedUpdate.clear();
    std::vector<std::string> current_in_package;
    const std::string root = data_root() + "/";
    std::string local;
    std::size_t hint = static_cast<std::size_t>(-1);
    for (const ListEntry& entry : listFile) {
        const std::string_view p = path_of(entry);
        const std::string_view m = md5_of(entry);
        auto packaged = dicPackagePath.get(p, hint);
        if (packaged && *packaged == m) {
            // The packaged copy is current again: an older download must not shadow it.
            if (dicDownLoadLocalPath.size() != 0 && dicDownLoadLocalPath.has(p)) current_in_package.emplace_back(p);
            continue;
        }
        local.assign(root).append(p);
        if (packaged) {
            if (engine::files::is_file(local)) {
                std::string h = VersionHelper::GetMd5Val(local);
                Debug::Log(p);
                Debug::Log("Down:" + h + " res:" + std::string(m) + " pack:" + std::string(*packaged));
                if (h == m) {
                    dicDownLoadLocalPath.set(p, m);
                    continue;
                }
            } else {
                Debug::Log(p);
                Debug::Log("res:|" + std::string(m) + "| pack:|" + std::string(*packaged) + "|");
            }
        } else if (engine::files::is_file(local) && VersionHelper::GetMd5Val(local) == m) {
            // A copy stored by an interrupted update is current too; record it so the loaders use it.
            dicDownLoadLocalPath.set(p, m);
            continue;
        }
        Debug::Log("NeedUpdate:" + std::string(p));
        listNeedUpdate.push_back(item_of(entry));
    }
    dicDownLoadLocalPath.erase_all(current_in_package);
    Debug::Log("listNeedUpdate Count:" + std::to_string(listNeedUpdate.size()));
}

// ---- download

namespace {

// Before the first file is replaced. A file that the record claims must not stay claimed once
// its bytes change: were the update cut short, the next start against a server at the recorded
// version would take the new bytes for the recorded ones. Without the record the next start
// hashes what is stored, as after any interrupted update. Temporary files that a killed
// process left beside the files about to be written are removed.
bool PrepareDataFolder(const std::string& root, const std::string& record_name, const std::vector<ResItem>& items,
                       const VersionMgr::OrderedMap& recorded) {
    try {
        std::map<std::string, std::vector<std::string>> names_by_folder{{root, {record_name}}};
        bool replaces_recorded = false;
        for (const auto& item : items) {
            const std::string path = root + "/" + *item.res_path;
            names_by_folder[engine::files::parent_of(path)].push_back(path.substr(path.find_last_of('/') + 1));
            replaces_recorded = replaces_recorded || recorded.has(*item.res_path);
        }
        for (const auto& [folder, names] : names_by_folder) engine::files::remove_abandoned_temporaries(folder, names);
        const std::string record = root + "/" + record_name;
        if (replaces_recorded && engine::files::is_file(record)) {
            engine::files::remove(record);
            Debug::Log("Local download record removed: this update replaces files it lists");
        }
        return true;
    } catch (...) {
        Debug::LogError("write download file to disk exception " + engine::describe_current_exception());
        return false;
    }
}

}  // namespace

std::int64_t VersionMgr::CalculateTotalDownloadSize() const {
    std::int64_t total = 0;
    for (const auto& item : listNeedUpdate) total += item.res_size;
    return total;
}

void VersionMgr::DownLoadFiles(std::function<void(float)> progress, std::function<void()> event) {
    std::int64_t size = CalculateTotalDownloadSize();
    GameDefine::totalSize = size;
    char megabytes[64];
    std::snprintf(megabytes, sizeof megabytes, "%.2f", static_cast<double>(size) / 1048576.0);
    Debug::Log(std::string("需要下载的资源的总大小: ") + megabytes + " MB");
    if (listNeedUpdate.empty()) {
        if (!DownloadConfig::downLoadPath.empty())
            m_isDone = true;
        if (event) event();
        return;
    }
    downLoadEvent = std::move(event);
    downLoadProgress = std::move(progress);
    if (!PrepareDataFolder(data_root(), versionFile, listNeedUpdate, dicDownLoadLocalPath)) return;
    DownloadUpdateFiles(_downloadIndex);
}

void VersionMgr::DownloadUpdateFiles(std::int32_t index) {
    if (index < 0) throw engine::ArgumentOutOfRangeError("download index " + std::to_string(index));
    if (!CommitsSound()) return;
    if (static_cast<std::size_t>(index) < listNeedUpdate.size()) {
        const ResItem& item = listNeedUpdate[static_cast<std::size_t>(index)];
        Debug::Log("Begin download update files " + *item.res_url);
        auto callback = [this, keep = weak_from_this().lock()](const std::shared_ptr<engine::HttpRequest>& request) {
            OnUpdateFileDownloadFinised(request);
        };
        m_receiving = StageUpdateFile(data_root() + "/" + *item.res_path, item.res_size);
        if (m_receiving) Runner().Download(*item.res_url, std::move(callback), -1, m_receiving);
        else Runner().Download(*item.res_url, std::move(callback), -1, true);
        return;
    }
    // The record may only name files that are on disk: wait for the last commits first, a
    // short while here (usually enough) and then frame by frame.
    if (m_commits && !m_commits->wait_idle_for(1.0 / 60)) {
        Runner().start_steps(WaitForCommitsThen([this, keep = weak_from_this().lock()] { DownloadUpdateFiles(_downloadIndex); }));
        return;
    }
    for (const auto& item : listNeedUpdate) dicDownLoadLocalPath.set(*item.res_path, *item.res_md5);
    const std::string& root = data_root();
    engine::files::create_directories(root);
    engine::files::write_atomic(root + "/" + versionFile, RecordText());
    m_isDone = true;
    if (downLoadProgress) downLoadProgress(1.0f);
    if (downLoadEvent) downLoadEvent();
}

std::string VersionMgr::RecordText() const {
    std::string text = "version," + text_or_empty(downCdnResVersion) + "\n";
    dicDownLoadLocalPath.for_each([&text](std::string_view key, std::string_view value) {
        text.append(key).append(",").append(value).append("\n");
    });
    return text;
}

void VersionMgr::OnUpdateFileDownloadFinised(const std::shared_ptr<engine::HttpRequest>& webRequest) {
    std::shared_ptr<engine::FileDownload> received = std::move(m_receiving);
    if (!webRequest) {
        // A transfer the disk aborted is a failed store, not a failed download.
        if (auto error = received ? received->disk_error() : std::nullopt) {
            Debug::LogError("write download file to disk exception " + *error);
            return;
        }
        RetryDownloadNextFrame();
        return;
    }
    Debug::Log(webRequest->url());
    const ResItem& item = listNeedUpdate.at(static_cast<std::size_t>(_downloadIndex));
    std::string path = data_root() + "/" + *item.res_path;
    Debug::Log(path);
    std::int64_t received_size = 0;
    std::string received_md5;
    if (received) {
        try {
            auto result = received->finish();
            received_size = result.size;
            received_md5 = std::move(result.md5_hex);
        } catch (...) {
            Debug::LogError("write download file to disk exception " + engine::describe_current_exception());
            return;
        }
    } else {
        received_size = static_cast<std::int64_t>(webRequest->bytes().size());
    }
    // Only the bytes the list describes may be stored: anything else is a failed download.
    if (received_size != item.res_size) {
        Debug::LogError("Download size mismatch " + *item.res_url + ": got " + std::to_string(received_size) +
                        " bytes, the list says " + std::to_string(item.res_size));
        RetryDownloadNextFrame();
        return;
    }
    // Hashed while it arrived where the client could; otherwise hashed here.
    if (!received) {
        const auto& content = webRequest->bytes();
        received_md5 = webRequest->md5_hex();
        if (received_md5.empty())
            received_md5 = engine::files::to_hex_lower(engine::files::md5_bytes(content.data(), content.size()));
    }
    if (received_md5 != *item.res_md5) {
        Debug::LogError("Download MD5 mismatch " + *item.res_url + ": got " + received_md5 + ", the list says " +
                        *item.res_md5);
        RetryDownloadNextFrame();
        return;
    }
    if (received ? CommitUpdateFile(*received) : WriteUpdateFileToDisk(path, webRequest->bytes())) {
        _downloadIndex += 1;
        DownloadUpdateFiles(_downloadIndex);
    }
}

void VersionMgr::RetryDownloadNextFrame() {
    // A frame passes between two attempts, so a failing server never makes this recurse.
    Runner().start_steps(NextFrameThen([this, keep = weak_from_this().lock()] { DownloadUpdateFiles(_downloadIndex); }));
}

engine::Steps VersionMgr::NextFrameThen(std::function<void()> then) {
    co_await engine::next_frame();
    then();
}

engine::Steps VersionMgr::WaitForCommitsThen(std::function<void()> then) {
    while (m_commits && !m_commits->idle()) co_await engine::next_frame();
    then();
}

namespace {

// Creates the folder of a file about to be stored, checking that it lies inside the data
// folder: the list's paths are checked when read, but a link inside the data folder must not
// lead out of it.
void PrepareFolderOf(const std::string& path) {
    std::string folder = engine::files::parent_of(path);
    namespace fs = std::filesystem;
    auto root = fs::weakly_canonical(fs::absolute(DownloadConfig::downLoadPath));
    auto target = fs::weakly_canonical(fs::absolute(folder));
    auto [root_end, target_it] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (root_end != root.end()) throw engine::IoError("\"" + path + "\" lies outside the data folder");
    if (!engine::files::exists(folder)) engine::files::create_directories(folder);
}

}  // namespace

bool VersionMgr::WriteUpdateFileToDisk(const std::string& path, const std::vector<std::uint8_t>& content) {
    try {
        PrepareFolderOf(path);
        engine::files::write_atomic(path, content);
        return true;
    } catch (...) {
        Debug::LogError("write download file to disk exception " + engine::describe_current_exception());
        return false;
    }
}

std::shared_ptr<engine::FileDownload> VersionMgr::StageUpdateFile(const std::string& path, std::int64_t size) {
    try {
        PrepareFolderOf(path);
        return std::make_shared<engine::FileDownload>(path, size);
    } catch (...) {
        // Received into memory instead; storing it then reports the error as any failed store.
        return nullptr;
    }
}

bool VersionMgr::CommitUpdateFile(engine::FileDownload& received) {
    try {
        if (!m_commits) m_commits = std::make_unique<engine::files::CommitQueue>();
        received.store_with(*m_commits);
        return true;
    } catch (...) {
        Debug::LogError("write download file to disk exception " + engine::describe_current_exception());
        return false;
    }
}

bool VersionMgr::CommitsSound() {
    if (!m_commits) return true;
    auto failure = m_commits->failure();
    if (!failure) return true;
    Debug::LogError("write download file to disk exception " + *failure);
    return false;
}

// ---- loading stage

void VersionMgr::LoadAllAsset(std::function<void()> end) {
    loadEnd = std::move(end);
    Runner().start_steps(LoadAllAsset());
}

engine::Steps VersionMgr::LoadAllAsset() {
    auto keep = weak_from_this().lock();
    for (const auto& entry : listFile)
        if (!dicDownLoadPath.has(path_of(entry))) dicDownLoadPath.set(path_of(entry), md5_of(entry));
    HotDllMgr::InitAot();
    co_await engine::next_frame();
    if (loadEnd) loadEnd();
}
