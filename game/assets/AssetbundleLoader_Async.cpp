#include "game/assets/AssetbundleLoader_Async.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "engine/async/Scheduler.h"
#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/core/ThreadCheck.h"
#include "engine/log/Log.h"
#include "engine/prefs/Prefs.h"
#include "engine/scene/ObjectTemplate.h"
#include "game/assets/VersionMgr_Async.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"

namespace {
const std::string kManifestBundle = "Android";
}

void AssetbundleLoader_Async::EnsureStatics() {
    static const engine::ThreadCheck thread("AssetbundleLoader_Async");
    thread.check();
    if (s_statics_set) return;
    s_statics_set = true;
    s_Download_Path_Async = DownloadConfig::downLoadPath + "/async";
}

std::string& AssetbundleLoader_Async::Download_Path_Async() {
    EnsureStatics();
    return s_Download_Path_Async;
}

engine::Task<std::shared_ptr<engine::Bundle>> AssetbundleLoader_Async::LoadAssetBundleDependcy(std::string path) {
    EnsureStatics();
    if (!_manifest) {
        engine::Bundles::set_key(GameDefine::key());
        co_await LoadManifest();
    }
    if (!_manifest) co_return nullptr;
    Debug::Log("Load Res: " + path);
    // The walk opens the bundle itself last; asking for it once more would run a second
    // series of download attempts for a bundle that could not be fetched.
    co_return co_await LoadAllDependencies(path);
}

engine::Task<> AssetbundleLoader_Async::LoadManifest() {
    co_await VersionMgr_Async::instance().MakeSureLocalLatest(kManifestBundle);
    std::string file = s_Download_Path_Async + "/" + kManifestBundle;
    Debug::Log("manifestInfo:" + kManifestBundle);
    Debug::Log("assetbundleFile:" + file);
    Debug::Log("jar:file://" + engine::Engine::current().app().data_path + "!/assets");
    auto bundle = engine::Bundle::open(file);
    if (!bundle) throw engine::NullReferenceError("the manifest bundle " + file + " could not be opened");
    auto manifest = bundle->load_asset<engine::BundleManifest>(engine::BundleManifest::kAssetName);
    bundle->unload(true);
    _manifest = manifest;
    Debug::Log("Load Manifest Finished");
}

engine::Task<std::shared_ptr<engine::Bundle>> AssetbundleLoader_Async::LoadAllDependencies(std::string name) {
    // Depth-first on a stack of its own: a chain of any length neither nests tasks nor copies
    // the path per level. A name already being walked closes a cycle; walking it again would
    // never end.
    struct Step {
        std::string name;
        std::vector<std::string> dependencies;
        std::size_t next = 0;
    };
    std::unordered_set<std::string> walking{engine::lower_ascii(name)};
    std::vector<Step> steps;
    auto first = _manifest->get_direct_dependencies(name);
    steps.push_back({std::move(name), std::move(first)});
    while (true) {
        Step& step = steps.back();
        if (step.next == step.dependencies.size()) {
            std::string done = std::move(step.name);
            steps.pop_back();
            if (steps.empty()) co_return co_await LoadAssetBundle(std::move(done));
            walking.erase(engine::lower_ascii(done));
            co_await LoadAssetBundle(std::move(done));
            continue;
        }
        std::string dependency = step.dependencies[step.next++];
        std::string key = engine::lower_ascii(dependency);
        if (walking.contains(key)) {
            Debug::LogError("Dependency cycle: " + step.name + " -> " + dependency);
            engine::Log::warning("Dependency cycle in the on-demand manifest: " + step.name + " -> " + dependency);
            continue;
        }
        Debug::Log("Load dependency: " + dependency);
        walking.insert(std::move(key));
        auto dependencies = _manifest->get_direct_dependencies(dependency);
        steps.push_back({std::move(dependency), std::move(dependencies)});
    }
}

engine::Task<std::shared_ptr<engine::Bundle>> AssetbundleLoader_Async::LoadAssetBundle(std::string name) {
    std::string key = engine::lower_ascii(name);
    // An entry whose bundle was unloaded since is returned as it is; loading from it yields
    // nothing, safely.
    if (auto cached = _assetbundleDic.find(key); cached != _assetbundleDic.end()) co_return cached->second;
    VersionMgr_Async* versions = &VersionMgr_Async::instance();
    auto downloading = [versions, key] {
        const auto& list = versions->DownLoadingList;
        return std::find(list.begin(), list.end(), key) != list.end();
    };
    if (downloading()) {
        // Another task fetches the file and opens it right after recording its MD5. Should that
        // download fail without a record, the wait ends once the path leaves the list.
        // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
        std::function<bool()> waiting = [key, downloading] {
            return !engine::Prefs::store().has(key) && downloading();
        };
        co_await engine::wait_while(std::move(waiting));
        auto cached = _assetbundleDic.find(key);
        co_return cached == _assetbundleDic.end() ? nullptr : cached->second;
    }
    co_await versions->MakeSureLocalLatest(key);
    std::string file = s_Download_Path_Async + "/" + key;
    auto bundle = engine::Bundle::open(file);
    if (!bundle) {
        Debug::LogError(std::string("从路径加载 ") + engine::Bundle::kTypeName + " 失败: " + file);
        co_return nullptr;
    }
    _assetbundleDic[key] = bundle;
    co_return bundle;
}

engine::Task<> AssetbundleLoader_Async::PreDownloadTemplateRes(std::vector<std::string> list) {
    for (const auto& name : list)
        co_await PreDownloadResourceWithDependencies(engine::lower_ascii(name) + engine::kObjectTemplateSuffix);
}

engine::Task<> AssetbundleLoader_Async::PreDownloadResourceWithDependencies(std::string path) {
    EnsureStatics();
    Debug::Log("DLR：预加载：" + path);
    if (!_manifest) co_await LoadManifest();
    if (!_manifest) throw engine::NullReferenceError("no bundle manifest to pre-download " + path + " with");
    auto& versions = VersionMgr_Async::instance();
    for (const auto& dependency : _manifest->get_all_dependencies(path))
        co_await versions.MakeSureLocalLatest(dependency);
    co_await versions.MakeSureLocalLatest(path);
}

void AssetbundleLoader_Async::ResetForTests() {
    s_statics_set = false;
    s_Download_Path_Async.clear();
    _manifest.reset();
    _assetbundleDic.clear();
}
