#pragma once
// For tests, fuzz targets and benchmarks only: the system's process-wide state put back to its
// start values, and the few hooks that fix what a test must not leave to chance (the time, the
// random source, the signature's inputs). The production headers keep these entry points
// private and befriend this one name, so game code reaches none of them through a public
// interface.
//   ResetSystemForTests()           everything at once; the test fixtures call it around each case
//   SystemTestAccess::Reset<T>()    one class's state, for a case that restarts part of the system
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/testing/TestAccess.h"
#include "game/assets/AssetbundleLoader.h"
#include "game/assets/AssetbundleLoader_Async.h"
#include "game/assets/VersionMgr_Async.h"
#include "game/hot/HotDllMgr.h"
#include "game/launch/ConsoleToScreen.h"
#include "game/launch/Debug.h"
#include "game/launch/DownloadConfig.h"
#include "game/launch/GameDefine.h"
#include "game/launch/Launcher.h"
#include "game/launch/VersionConfig.h"
#include "game/net/NetUrl.h"
#include "game/update/VersionMgr.h"
#include "game/util/GameTools.h"
#include "game/util/TimeUtil.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"

struct SystemTestAccess {
    // GameDefine, VersionConfig, DownloadConfig, ConsoleToScreen, VersionMgr, VersionMgr_Async,
    // AssetbundleLoader, AssetbundleLoader_Async, HotDllMgr or SdkMgr.
    template <class T>
    static void Reset() {
        T::ResetForTests();
    }

    // A fixed "now" (a UTC instant, shown in the local zone); nullopt: the system clock.
    static void SetNow(std::optional<std::chrono::system_clock::time_point> now) { TimeUtil::SetNowForTests(now); }
    // A fixed seed for the shared random source, or a scripted source (empty: the generator).
    static void SeedRandom(std::uint64_t seed) { GameTools::SeedRandomForTests(seed); }
    static void SetRandomSource(std::function<double()> source) {
        GameTools::SetRandomSourceForTests(std::move(source));
    }

    // The signed query and the signature for a fixed time and one-time value.
    static std::string Params(NetUrl& url, const std::string& route, std::int64_t time, const std::string& nonce) {
        return url.GetParams(route, time, nonce);
    }
    static std::string Sign(NetUrl& url, const std::string& route, std::int64_t time, const std::string& nonce) {
        return url.GetSign(route, time, nonce);
    }
    static const std::string& HSToken(const SdkMono& listener) { return listener.HSToken; }
};

// Every process-wide static of the system (and the engine state it sets) at its start value:
// the log switch, the shared objects, the loaders' tables, the settings and shared state, the
// hot runtime's modules, the bundle key, the atlas handlers, the start-up hooks, the fixed time
// and the scripted random source.
inline void ResetSystemForTests() {
    Debug::EnableLog = false;
    Launcher::instance = nullptr;
    SystemTestAccess::Reset<VersionMgr>();
    SystemTestAccess::Reset<VersionMgr_Async>();
    SystemTestAccess::Reset<AssetbundleLoader>();
    SystemTestAccess::Reset<AssetbundleLoader_Async>();
    SystemTestAccess::Reset<HotDllMgr>();
    SystemTestAccess::Reset<SdkMgr>();
    SystemTestAccess::Reset<GameDefine>();
    SystemTestAccess::Reset<VersionConfig>();
    SystemTestAccess::Reset<DownloadConfig>();
    SystemTestAccess::Reset<ConsoleToScreen>();
    SystemTestAccess::SetNow(std::nullopt);
    SystemTestAccess::SetRandomSource({});
    engine::TestAccess::forget_hot_modules();
    engine::TestAccess::forget_bundle_key();
    engine::TestAccess::forget_atlas_handlers();
    engine::TestAccess::clear_after_first_scene_hooks();
}
