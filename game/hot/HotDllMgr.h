#pragma once
// Loads the downloaded game code: reads the four ahead-of-time metadata modules and the game
// module from the bundles (or, on the alternative path, from the packaged folder over HTTP),
// supplements the metadata, then loads the game module so its component types exist.
//   InitAot: bytes of the four metadata modules, then of the game module -> LoadAot
//   StartDownLoad: the same bytes over HTTP, game module first, on Launcher::instance -> LoadAot
//   LoadAot: supplement each metadata module (result only logged) -> load the game module
// Every module is a signed envelope checked against the deployment's code-signing key
// (engine/hot/HotRuntime.h); a game module that does not verify is an error of LoadAot.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/async/Steps.h"
#include "engine/bundle/TextResource.h"
#include "engine/scene/Component.h"

class HotDllMgr : public engine::Component {
public:
    static const std::vector<std::string> AOTMetaAssemblyNames;
    static const std::vector<std::string> hotPath;

    static void InitAot();
    static void LoadAot();
    static const std::vector<std::uint8_t>& GetAssetData(const std::string& dllName);
    static void StartDownLoad(std::function<void()> complate);

private:
    friend struct HotDllMgrTestAccess;
    friend struct SystemTestAccess;
    // Forgets the modules' bytes.
    static void ResetForTests();
    static void LoadMetadataForAOTAssemblies();
    static engine::Steps DownLoadAssets(std::function<void()> onDownloadComplete);
    static std::string GetWebRequestPath(const std::string& asset);
    // A module's bytes: the loaded text asset's own (assets are shared and never change, and the
    // game module is megabytes: a copy would cost the loading frame its page faults), or the
    // downloaded ones.
    class AssetData {
    public:
        AssetData() = default;
        AssetData(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
        explicit AssetData(std::shared_ptr<const engine::TextResource> asset) : m_asset(std::move(asset)) {}
        const std::vector<std::uint8_t>& bytes() const { return m_asset ? m_asset->bytes() : m_bytes; }

    private:
        std::shared_ptr<const engine::TextResource> m_asset;
        std::vector<std::uint8_t> m_bytes;
    };
    static inline std::map<std::string, AssetData> s_assetDatas;
};
