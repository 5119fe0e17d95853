#pragma once
// A clean process state for the loaders: an engine on a hand-driven clock, a packaged folder
// and a writable data folder in a temporary folder, in-memory preferences, the gated log on,
// and helpers that write bundles under the deployment's key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/bundle/Bundle.h"
#include "engine/bundle/BundleManifest.h"
#include "engine/bundle/BundleWriter.h"
#include "engine/bundle/SpriteAtlases.h"
#include "engine/fs/Files.h"
#include "engine/prefs/Prefs.h"
#include "game/assets/AssetbundleLoader.h"
#include "game/assets/AssetbundleLoader_Async.h"
#include "game/assets/VersionMgr_Async.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/update/VersionMgr.h"
#include "support/EngineFixture.h"
#include "support/TestPaths.h"

namespace assets_test {

class AssetsTest : public testing_support::EngineTest {
protected:
    AssetsTest() {
        eng().app().packaged_data_path = dir.str() + "/packaged";
        eng().app().data_path = "/data/app/base.apk";
        DownloadConfig::downLoadPath = dir.str() + "/data";
        engine::files::create_directories(packaged());
        engine::files::create_directories(data());
        engine::Prefs::use(engine::make_memory_preferences());
        Debug::EnableLog = true;
    }
    // The loaders and the shared state as a fresh process has them, the gated log left as it is.
    static void reset() {
        SystemTestAccess::Reset<AssetbundleLoader>();
        SystemTestAccess::Reset<AssetbundleLoader_Async>();
        SystemTestAccess::Reset<VersionMgr_Async>();
        VersionMgr::instance.reset();
        SystemTestAccess::Reset<GameDefine>();
        SystemTestAccess::Reset<DownloadConfig>();
        engine::TestAccess::forget_bundle_key();
        engine::TestAccess::forget_atlas_handlers();
    }

    std::string packaged() const { return dir.str() + "/packaged/Android"; }
    std::string data() const { return dir.str() + "/data"; }
    std::string on_demand() const { return dir.str() + "/data/async"; }

    // A bundle file under `folder` named `bundle`, written with the deployment's key.
    static void write_bundle(const std::string& folder, const std::string& bundle, const engine::BundleWriter& writer) {
        std::string file = folder + "/" + bundle;
        engine::files::create_directories(engine::files::parent_of(file));
        writer.write(file, GameDefine::key());
    }
    static void write_text_bundle(const std::string& folder, const std::string& bundle, const std::string& asset,
                                  const std::string& text) {
        engine::BundleWriter writer;
        writer.add_text(asset, std::vector<std::uint8_t>(text.begin(), text.end()));
        write_bundle(folder, bundle, writer);
    }
    static void write_manifest(const std::string& folder, std::vector<engine::BundleManifest::Entry> entries) {
        engine::BundleWriter writer;
        writer.add_manifest(engine::BundleManifest(std::move(entries)));
        write_bundle(folder, "Android", writer);
    }
    static std::string bundle_bytes(const engine::BundleWriter& writer) { return writer.build(GameDefine::key()); }

    // A version manager whose local download record lists `paths`.
    static void record_downloaded(const std::vector<std::string>& paths) {
        VersionMgr::instance = std::make_shared<VersionMgr>();
        for (const auto& path : paths)
            VersionMgr::instance->dicDownLoadLocalPath.set(path, "0123456789abcdef0123456789abcdef");
    }

    testing_support::TempDir dir;
};

}  // namespace assets_test
