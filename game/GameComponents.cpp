/*
 * Fills the shared component registry in one call: the UI widgets, then three components added
 * here under their class names, then the SDK, launch, asset, utility and update groups, each
 * through a registration function of its own.
 */
#include "game/GameComponents.h"

#include "engine/scene/ComponentRegistry.h"
#include "engine/ui/Widgets.h"
#include "game/assets/AssetComponents.h"
#include "game/hot/HotDllMgr.h"
#include "game/launch/ConsoleToScreen.h"
#include "game/launch/Launcher.h"
#include "game/launch/Loading.h"
#include "game/update/DownloadMgr.h"
#include "game/util/TimeUtil.h"
#include "sdk/SdkMono.h"

void RegisterGameComponents() {
    auto& registry = engine::ComponentRegistry::instance();
    engine::register_ui_components();
    registry.add<Launcher>("Launcher");
    registry.add<Loading>("Loading");
    registry.add<HotDllMgr>("HotDllMgr");
    RegisterSdkComponents();
    RegisterLaunchStateComponents();
    RegisterAssetComponents();
    RegisterUtilComponents();
    RegisterUpdateComponents();
}
