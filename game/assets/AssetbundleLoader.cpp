/*
 * Opens asset bundles by name, after the bundles they depend on. LoadAssetBundleDependcy sets up
 * the paths and, while no manifest is held, the bundle key and the manifest; it then walks the
 * manifest's dependencies and ends with the named bundle itself. A file comes from the download
 * folder when VersionMgr lists it, otherwise from the packaged root. Opened bundles stay in a
 * static cache under their lower-case names, shared by later requests.
 */
#include "game/assets/AssetbundleLoader.h"

#include <unordered_set>

#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/core/ThreadCheck.h"
#include "engine/log/Log.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/update/VersionMgr.h"

namespace {
const std::string kManifestBundle = "Android";
}

void AssetbundleLoader::EnsureStatics() {
    static const engine::ThreadCheck thread("AssetbundleLoader");
    thread.check();
    if (s_statics_set) return;
    std::string root = engine::Engine::current().app().packaged_data_path + "/Android";
    // Set before set_ROOT_PATH, which calls EnsureStatics again and would otherwise recurse
    // without end; set after the engine lookup, so a throw there lets the next call try again.
    s_statics_set = true;
    s_Download_Path = DownloadConfig::downLoadPath;
    set_ROOT_PATH(std::move(root));
}

const std::string& AssetbundleLoader::ROOT_PATH() {
    EnsureStatics();
    return s_ROOT_PATH;
}

void AssetbundleLoader::set_ROOT_PATH(std::string value) {
    EnsureStatics();
    s_ROOT_PATH = std::move(value);
    Debug::Log("ROOT_PATH:" + s_ROOT_PATH);
}

std::string& AssetbundleLoader::Download_Path() {
    EnsureStatics();
    return s_Download_Path;
}

// Takes the text between the last "/" and the last ".": in "ui/main.prefab" they stand at 2 and 7,
// so the length is 4 and the result "main". A missing one counts as -1, so "main" gives length -1
// and throws, while "ui/.x" gives an empty name.
std::string AssetbundleLoader::asset_name_of(const std::string& path) {
    long s = path.rfind('/') == std::string::npos ? -1 : long(path.rfind('/'));
    long d = path.rfind('.') == std::string::npos ? -1 : long(path.rfind('.'));
    long length = d - s - 1;
    if (length < 0)
        throw engine::ArgumentOutOfRangeError("no asset name in the resource path \"" + path +
                                              "\" (no \".\" after its last \"/\")");
    return path.substr(std::size_t(s + 1), std::size_t(length));
}

bool AssetbundleLoader::IsDownloaded(const std::string& name) {
    return VersionMgr::instance && VersionMgr::instance->CheckFileIsInVersionFile(name);
}

std::shared_ptr<engine::Bundle> AssetbundleLoader::LoadAssetBundleDependcy(const std::string& path) {
    EnsureStatics();
    if (!_manifest) {
        engine::Bundles::set_key(GameDefine::key());
        LoadManifest();
    }
    // The bundle opened but yielded no manifest; the next request loads it again.
    if (!_manifest) return nullptr;
    Debug::Log("Load Res: " + path);
    LoadAllDependencies(path);
    return LoadAssetBundle(path);
}

void AssetbundleLoader::LoadManifest() {
    // With the default root this ends in "/Android/Android". The name keeps its capital, unlike
    // the lower-case keys of LoadAssetBundle.
    std::string file = s_ROOT_PATH + "/" + kManifestBundle;
    if (IsDownloaded(kManifestBundle)) file = s_Download_Path + "/" + kManifestBundle;
    Debug::Log("RootPath:" + s_ROOT_PATH);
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

void AssetbundleLoader::LoadAllDependencies(const std::string& name) {
    // Depth-first on a stack of its own, so a chain of any length cannot exhaust the thread's.
    // A name already being walked closes a cycle; walking it again would never end.
    struct Step {
        std::string name;
        std::vector<std::string> dependencies;
        std::size_t next = 0;
    };
    std::unordered_set<std::string> walking{engine::lower_ascii(name)};
    std::vector<Step> steps;
    steps.push_back({name, _manifest->get_direct_dependencies(name)});
    while (!steps.empty()) {
        Step& step = steps.back();
        if (step.next == step.dependencies.size()) {
            std::string done = std::move(step.name);
            steps.pop_back();
            if (steps.empty()) break;  // the name itself is opened by the caller
            // Off the current path again, so a shared dependency is not taken for a cycle: if A
            // needs B and C, and B needs C, the calls are C, B, then C again, normally from the
            // cache.
            walking.erase(engine::lower_ascii(done));
            LoadAssetBundle(done);
            continue;
        }
        std::string dependency = step.dependencies[step.next++];
        std::string key = engine::lower_ascii(dependency);
        if (walking.contains(key)) {
            Debug::LogError("Dependency cycle: " + step.name + " -> " + dependency);
            engine::Log::warning("Dependency cycle in the bundle manifest: " + step.name + " -> " + dependency);
            continue;
        }
        Debug::Log("Load dependency: " + dependency);
        walking.insert(std::move(key));
        // Fetched before the push, which moves the name away and may reallocate steps; the step
        // reference must not be used after it.
        auto dependencies = _manifest->get_direct_dependencies(dependency);
        steps.push_back({std::move(dependency), std::move(dependencies)});
    }
}

std::shared_ptr<engine::Bundle> AssetbundleLoader::LoadAssetBundle(const std::string& name) {
    std::string key = engine::lower_ascii(name);
    // A null or unloaded entry is no hit: the file is opened again and the entry replaced.
    if (auto cached = _assetbundleDic.find(key);
        cached != _assetbundleDic.end() && cached->second && cached->second->is_loaded())
        return cached->second;
    std::string file;
    if (IsDownloaded(key)) {
        file = s_Download_Path + "/" + key;
    } else {
        file = s_ROOT_PATH + "/" + key;
        Debug::Log("bundlePath:" + file);
    }
    auto bundle = engine::Bundle::open(file);
    _assetbundleDic[key] = bundle;
    return bundle;
}

void AssetbundleLoader::ResetForTests() {
    // Makes the next use read both paths afresh.
    s_statics_set = false;
    s_ROOT_PATH.clear();
    s_Download_Path.clear();
    _manifest.reset();
    _assetbundleDic.clear();
}
