#include "platform/core/WindowSystem.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
std::atomic<WindowSystem*> installedWindowSystem{nullptr};
}

void setWindowSystem(WindowSystem* windowSystem) { installedWindowSystem.store(windowSystem); }

WindowSystem& windowSystem() {
    WindowSystem* windowSystem = installedWindowSystem.load();
    if (windowSystem == nullptr) {
        std::fputs("fatal: no window system installed\n", stderr);
        std::abort();
    }
    return *windowSystem;
}

}  // namespace platform
