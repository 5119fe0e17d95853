#pragma once
// Registers every component type of the system by the name scenes and templates use:
// Launcher, Loading, ConsoleToScreen, DownloadMgr, SpriteAltasMgr, TimeUtil, HotDllMgr,
// SdkMono, and the UI widgets. Registering again replaces the factories; calling it twice is
// harmless.
void RegisterGameComponents();
