#include "platform/core/LocalSockets.h"

#include "platform/posix/PosixLocalSockets.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<LocalSockets*> installedSockets{nullptr};
}

void setLocalSockets(LocalSockets* sockets) { installedSockets.store(sockets); }

LocalSockets& localSockets() {
    if (auto* sockets = installedSockets.load()) return *sockets;
    // The C library's, unless a test installed its own.
    static PosixLocalSockets* posix = new PosixLocalSockets();
    return *posix;
}

}  // namespace platform
