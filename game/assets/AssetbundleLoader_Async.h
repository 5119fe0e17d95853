#pragma once
// Loads bundles of the on-demand set as tasks: before any bundle file (the manifest "Android"
// included) is opened, VersionMgr_Async makes it current in the on-demand folder. Same naming
// and depth-first order as AssetbundleLoader, with its own folder, manifest and cache; it never
// reads the packaged folder. Static class, main thread only (checked in debug builds).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/async/Task.h"
#include "engine/bundle/Bundle.h"
#include "engine/bundle/BundleManifest.h"
#include "game/assets/AssetbundleLoader.h"

class AssetbundleLoader_Async {
public:
    // The on-demand folder: the writable data folder + "/async"; assignable.
    static std::string& Download_Path_Async();

    static engine::Task<std::shared_ptr<engine::Bundle>> LoadAssetBundleDependcy(std::string path);
    template <class T>
    static engine::Task<std::shared_ptr<T>> LoadRes(std::string path) {
        std::shared_ptr<engine::Bundle> bundle = co_await LoadAssetBundleDependcy(path);
        if (!bundle) co_return nullptr;
        co_return bundle->load_asset<T>(AssetbundleLoader::asset_name_of(path));
    }
    // Makes the object templates of the list, and everything they depend on, current on the
    // device without opening them. The list is copied: the caller may change its own.
    static engine::Task<> PreDownloadTemplateRes(std::vector<std::string> list);

private:
    friend struct SystemTestAccess;
    static void ResetForTests();
    static void EnsureStatics();
    static engine::Task<> LoadManifest();
    // Opens the dependencies depth-first, then the bundle itself, which is the result.
    static engine::Task<std::shared_ptr<engine::Bundle>> LoadAllDependencies(std::string name);
    static engine::Task<std::shared_ptr<engine::Bundle>> LoadAssetBundle(std::string name);
    static engine::Task<> PreDownloadResourceWithDependencies(std::string path);

    static inline bool s_statics_set = false;
    static inline std::string s_Download_Path_Async;
    static inline std::shared_ptr<engine::BundleManifest> _manifest;
    static inline std::map<std::string, std::shared_ptr<engine::Bundle>> _assetbundleDic;
};
