#pragma once
// Registers every component type of the system by the name scenes and templates use (the one
// place they are registered; nothing registers itself when its library loads):
// Launcher, Loading, ConsoleToScreen, DownloadMgr, SpriteAltasMgr, TimeUtil, HotDllMgr,
// SdkMono, and the UI widgets. Registering again replaces the factories; calling it twice is
// harmless.
void RegisterGameComponents();
