/*
 * Gathers module bytes in s_assetDatas, keyed by plain file name, then hands them to the hot-code
 * runtime. InitAot fills the map from bundled text assets, DownLoadAssets fills it from finished
 * HTTP requests, and both end in LoadAot, which reads the bytes back through GetAssetData. The map
 * must therefore be filled before LoadAot runs, and a module without an entry ends the load with a
 * KeyNotFoundError.
 */
#include "game/hot/HotDllMgr.h"

#include <utility>

#include "engine/bundle/TextResource.h"
#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/hot/HotRuntime.h"
#include "engine/http/HttpRequest.h"
#include "engine/log/Log.h"
#include "game/assets/SimpleLoader.h"
#include "game/launch/Debug.h"
#include "game/launch/GameDefine.h"
#include "game/launch/Launcher.h"

namespace {

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: an empty one matches everywhere and the loop
// would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

const std::string& trusted_key() { return GameDefine::settings().code_signing_public_key; }

}  // namespace

const std::vector<std::string> HotDllMgr::AOTMetaAssemblyNames = {
    "corelib.dll",
    "corelib.system.dll",
    "corelib.system.core.dll",
    "tasks.dll",
};

// LoadAot and DownLoadAssets read entry 0 without a check, so the list must hold at least one
// name.
const std::vector<std::string> HotDllMgr::hotPath = {"game.dll"};

void HotDllMgr::InitAot() {
    if (!GameDefine::isVersion) return;
    std::vector<std::string> names = AOTMetaAssemblyNames;
    names.insert(names.end(), hotPath.begin(), hotPath.end());
    for (const auto& name : names) {
        const std::string path = "appres/hybrid/" + name + ".bytes";
        auto asset = SimpleLoader::Load<engine::TextResource>(path);
        // Throwing here leaves before LoadAot, so the runtime is given no module from an
        // incomplete set.
        if (!asset) throw engine::NullReferenceError("the text asset " + path + " could not be loaded");
        s_assetDatas[name] = AssetData(std::move(asset));
    }
    LoadAot();
}

void HotDllMgr::LoadAot() {
    // The metadata goes in before the game module, and a refused metadata module does not stop the
    // load.
    LoadMetadataForAOTAssemblies();
    const auto& name = hotPath[0];
    const auto& bytes = GetAssetData(name);
    try {
        engine::HotRuntime::instance().load_module(bytes, trusted_key(), name);
    } catch (const engine::HotLoadError& error) {
        Debug::LogError(std::string("load hot assembly failed: ") + error.what());
        // The log line above appears only while logging is enabled; rethrowing lets the caller
        // learn of the failure either way.
        throw;
    }
}

void HotDllMgr::LoadMetadataForAOTAssemblies() {
    const auto mode = engine::MetadataMode::SuperSet;
    for (const auto& name : AOTMetaAssemblyNames) {
        const auto& bytes = GetAssetData(name);
        auto& runtime = engine::HotRuntime::instance();
        auto result = runtime.supplement_metadata(bytes, mode, trusted_key(), name);
        Debug::Log("LoadMetadataForAOTAssembly:" + name + ". mode:" + engine::metadata_mode_name(mode) +
                   " ret:" + engine::load_result_name(result));
        // A refusal is the operator's business whatever the game's log switch says.
        if (result != engine::LoadResult::OK && result != engine::LoadResult::AlreadyLoaded)
            engine::Log::warning("metadata module " + name + " refused: " + runtime.last_supplement_reason());
    }
}

// The reference points into the map entry or its shared asset. Adding other modules leaves it
// valid; replacing this entry or clearing the map does not.
const std::vector<std::uint8_t>& HotDllMgr::GetAssetData(const std::string& dllName) {
    Debug::Log("GetAssetData:" + dllName);
    auto found = s_assetDatas.find(dllName);
    if (found == s_assetDatas.end())
        throw engine::KeyNotFoundError("The given key '" + dllName + "' was not present in the dictionary.");
    return found->second.bytes();
}

void HotDllMgr::StartDownLoad(std::function<void()> complate) {
    Debug::Log("StartDownLoad");
    if (!Launcher::instance) throw engine::NullReferenceError("Launcher.instance is not set");
    Launcher::instance->start_steps(DownLoadAssets(std::move(complate)));
}

// Requests run one after another, each awaited before the next is sent. The callback is held by
// value because it must outlive the suspensions, and it runs only if LoadAot did not throw.
engine::Steps HotDllMgr::DownLoadAssets(std::function<void()> onDownloadComplete) {
    std::vector<std::string> assets;
    assets.push_back("Android/HotUpdate/" + hotPath[0]);
    for (const auto& name : AOTMetaAssemblyNames) assets.push_back("Android/AOT/" + name);

    for (const auto& asset : assets) {
        auto url = GetWebRequestPath(asset);
        Debug::Log("start download asset:" + url);
        auto request = engine::HttpRequest::get(url);
        engine::http().send(request);
        co_await engine::until_done(request);
        if (request->result() != engine::HttpResult::Success) {
            Debug::Log(request->error());
            // A failed request stores nothing and the loop goes on; LoadAot then works with
            // whatever entry the map already has under that name, or throws if there is none.
            continue;
        }
        auto bytes = request->take_bytes();
        Debug::Log("dll:" + asset + "  size:" + std::to_string(bytes.size()));
        std::string key;
        // The folder is cut off so that the key equals the listed name: "Android/AOT/tasks.dll" is
        // stored as "tasks.dll", which is what GetAssetData looks up.
        if (asset.find("AOT") != std::string::npos) key = replace_all(asset, "Android/AOT/", "");
        else if (asset.find("HotUpdate") != std::string::npos) key = replace_all(asset, "Android/HotUpdate/", "");
        s_assetDatas[key] = std::move(bytes);
        Debug::Log("Key:" + key);
    }

    LoadAot();
    if (onDownloadComplete) onDownloadComplete();
}

std::string HotDllMgr::GetWebRequestPath(const std::string& asset) {
    std::string path = engine::app().packaged_data_path + "/" + asset;
    if (path.find("://") == std::string::npos) path = "file://" + path;
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".dll") == 0) path += ".bytes";
    return path;
}

void HotDllMgr::ResetForTests() { s_assetDatas.clear(); }
