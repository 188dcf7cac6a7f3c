#include "platform/glib/GLibSharedSystemBus.h"

#include <mutex>

namespace platform {

void holdSharedSystemBusWithoutExitOnClose(GCancellable* cancellable) {
    static std::mutex lock;
    static GDBusConnection* held = nullptr;  // for the rest of the process
    {
        std::lock_guard guard(lock);
        if (held != nullptr) return;
    }
    // Outside the lock: a thread being stopped cancels its own wait only.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancellable, nullptr);
    if (shared == nullptr) return;
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    std::lock_guard guard(lock);
    if (held == nullptr) {
        held = shared;
    } else {
        g_object_unref(shared);  // the same connection, taken by another thread meanwhile
    }
}

}  // namespace platform
