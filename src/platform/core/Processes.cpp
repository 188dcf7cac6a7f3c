#include "platform/core/Processes.h"

#include "platform/posix/PosixProcessLauncher.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<ProcessLauncher*> installedLauncher{nullptr};
}

void setProcessLauncher(ProcessLauncher* launcher) { installedLauncher.store(launcher); }

ProcessLauncher& processLauncher() {
    if (auto* launcher = installedLauncher.load()) return *launcher;
    static PosixProcessLauncher* posix = new PosixProcessLauncher();
    return *posix;
}

}  // namespace platform
