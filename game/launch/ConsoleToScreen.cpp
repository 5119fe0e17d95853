/*
 * Registers a start-up hook that writes one gated log line, and adds the component type to the
 * registry under its name.
 */
#include "game/launch/ConsoleToScreen.h"

#include "engine/scene/ComponentRegistry.h"
#include "engine/scene/Scene.h"
#include "game/launch/Debug.h"

namespace {
bool g_hook_registered = false;
}

void ConsoleToScreen::OnStartup() { Debug::Log("aaa"); }

void ConsoleToScreen::RegisterStartupHook() {
    // The flag outlives a clearing of the scene's hooks, so it has to be reset along with them.
    if (g_hook_registered) return;
    engine::Scene::add_after_first_scene_hook(&ConsoleToScreen::OnStartup);
    g_hook_registered = true;
}

void ConsoleToScreen::ResetForTests() { g_hook_registered = false; }

void RegisterLaunchStateComponents() { engine::ComponentRegistry::instance().add<ConsoleToScreen>("ConsoleToScreen"); }
