#pragma once
// Asset loading: resources are addressed by project path with suffix; each lives in the bundle
// named by that path, whose file is the lower-cased path below a bundle folder, and the asset
// inside is named by the text between the last "/" and the last ".". The manifest bundle
// "Android" lists each bundle's dependencies.
//   AssetbundleLoader        synchronous; downloaded copy (recorded by VersionMgr) or packaged
//   AssetbundleLoader_Async  awaitable; the on-demand folder, each file refreshed first
//   VersionMgr_Async         keeps single on-demand files current against their list
//   SimpleLoader             the front end by path; SpriteAltasMgr answers atlas requests
//
// AssetbundleLoader opens a bundle after its dependencies, depth-first, and caches every bundle
// it opened for the life of the process. Static class: one state per process, main thread only
// (checked in debug builds).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/bundle/Bundle.h"
#include "engine/bundle/BundleManifest.h"

class AssetbundleLoader {
public:
    // The packaged bundle folder (packaged data + "/Android"); setting it logs the new value.
    static const std::string& ROOT_PATH();
    static void set_ROOT_PATH(std::string value);
    // The downloaded bundle folder (the writable data folder); assignable.
    static std::string& Download_Path();

    // The asset as T, or nothing.
    template <class T>
    static std::shared_ptr<T> LoadRes(const std::string& path) {
        auto bundle = LoadAssetBundleDependcy(path);
        if (!bundle) return nullptr;
        return bundle->load_asset<T>(asset_name_of(path));
    }
    // Opens the bundle named by the path after all its dependencies; nothing when it cannot.
    static std::shared_ptr<engine::Bundle> LoadAssetBundleDependcy(const std::string& path);

    // The asset name a resource path names; ArgumentOutOfRangeError when the path has no "."
    // after its last "/".
    static std::string asset_name_of(const std::string& path);

private:
    friend struct SystemTestAccess;
    static void ResetForTests();
    static void EnsureStatics();
    static void LoadManifest();
    static void LoadAllDependencies(const std::string& name);
    static std::shared_ptr<engine::Bundle> LoadAssetBundle(const std::string& name);
    static bool IsDownloaded(const std::string& name);

    static inline bool s_statics_set = false;
    static inline std::string s_ROOT_PATH;
    static inline std::string s_Download_Path;
    static inline std::shared_ptr<engine::BundleManifest> _manifest;
    static inline std::map<std::string, std::shared_ptr<engine::Bundle>> _assetbundleDic;
};
