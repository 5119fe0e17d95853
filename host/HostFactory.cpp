/*
 * Builds the desktop host after hooking up message observation, and picks the Java class path at
 * run time.
 */
#include "host/HostFactory.h"

#include <cstdlib>

#include "host/desktop/DesktopHost.h"

#ifndef TORVA_HOST_CLASS_PATH
#define TORVA_HOST_CLASS_PATH ""
#endif

namespace host {

std::shared_ptr<engine::JavaBridge> make_desktop_host(const HostProfile& profile) {
    observe_messages_into_events();
    return std::make_shared<DesktopHost>(profile);
}

std::string java_class_path() {
    // An empty variable counts as unset.
    if (const char* path = std::getenv("TORVA_HOST_CLASS_PATH"); path && *path) return path;
    return TORVA_HOST_CLASS_PATH;
}

}  // namespace host
