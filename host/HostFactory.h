#pragma once
// Making a host: the in-process desktop host, or the same host in Java inside an embedded JVM.
// Both answer from one host profile, record what crosses the boundary (recorder_of) and write
// host calls and delivered host messages to the events file while it is open.
#include <memory>
#include <string>

#include "engine/java/JavaBridge.h"
#include "host/HostProfile.h"
#include "host/RecordingHost.h"

namespace host {

std::shared_ptr<engine::JavaBridge> make_desktop_host(const HostProfile& profile);

// Starts the process's JVM on first use (one per process) with java_class_path(); throws
// engine::JavaError when no JVM can start or the host classes cannot be found.
std::shared_ptr<engine::JavaBridge> make_java_host(const HostProfile& profile);

// Where the build put the compiled host classes; the environment variable
// "TORVA_HOST_CLASS_PATH" overrides it.
std::string java_class_path();

}  // namespace host
