#pragma once

#include "platform/core/NetworkInformation.h"

#include <memory>

namespace platform {

// GLib's network monitor as a path monitor: its report is whether the network is
// available. Each monitor reports once, from a thread of its own.
std::shared_ptr<PathMonitor> makeGLibPathMonitor();

}  // namespace platform
