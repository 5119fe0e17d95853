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
    // The listener registers itself when its library loads; naming it here keeps the list whole.
    registry.add<SdkMono>("SdkMono");
    registry.add<HotDllMgr>("HotDllMgr");
    RegisterLaunchStateComponents();
    RegisterAssetComponents();
    RegisterUtilComponents();
    DownloadMgr::register_type();
}
