#pragma once
// Holds one start-up hook that runs after the first scene has loaded; draws nothing.
#include "engine/scene/Component.h"

class ConsoleToScreen : public engine::Component {
public:
    // Runs once after the first scene's components exist, before their first frame.
    static void OnStartup();
    // Registers OnStartup with the scene's after-first-scene hooks; later calls do nothing.
    static void RegisterStartupHook();

private:
    friend struct SystemTestAccess;
    // Forgets the registration, for tests that cleared the scene's hooks.
    static void ResetForTests();
};

// Registers the component types of the launch state (ConsoleToScreen) with the registry.
void RegisterLaunchStateComponents();
