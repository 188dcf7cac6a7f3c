/*
 * Holds the installed window system: windowSystem() gives what setWindowSystem last set.
 */
#include "platform/core/WindowSystem.h"

#include "platform/core/Installed.h"

namespace platform {

namespace {
Installed<WindowSystem> installedWindowSystem("window system");
}

void setWindowSystem(WindowSystem* windowSystem) { installedWindowSystem.set(windowSystem); }

WindowSystem& windowSystem() { return installedWindowSystem.get(); }

}  // namespace platform
