// A GIO module of the bundle, for the processes WebKit starts for the application: its
// web and network processes take GLib's shared system-bus connection (GLib's power-profile
// monitor, and its NetworkManager network monitor in the network process), which GLib
// makes with exit-on-close, so that a restart of the bus daemon would end them with
// SIGTERM and the view would reload its page. The application names the module's folder
// in GIO_EXTRA_MODULES; GIO loads it when a process first uses one of its extension
// points, which is before those monitors exist, as they are extension points themselves.
//
// The load turns exit-on-close off on that shared connection and holds it for the rest
// of the process, so that it stays the shared one. It does not wait for the bus: the
// connection is asked for asynchronously. Being the first to ask, the request makes the
// connection on the loading thread's context (in both processes the main thread's), and
// GLib reports a close on the context the connection was made on: the request's answer
// is queued there before any close can be, so the flag is off before GLib looks at it.
// After a restart GLib's monitors there keep their last state: they do not follow the
// new bus.
//
// The application's own process loads the module too; there it is harmless, as its own
// code takes the shared connection with exit-on-close off as well.

#include <gio/gio.h>

#define SYSTEM_BUS_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Kept for the rest of the process: while it is held GLib hands out no other connection.
GDBusConnection* held = nullptr;

void holdWithoutExitOnClose(GObject*, GAsyncResult* result, gpointer) {
    // Without a bus there is nothing to hold; GLib's monitors fail the same way.
    held = g_bus_get_finish(result, nullptr);
    if (held != nullptr) g_dbus_connection_set_exit_on_close(held, FALSE);
}

}  // namespace

SYSTEM_BUS_MODULE_EXPORT void g_io_module_load(GIOModule*) {
    g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, holdWithoutExitOnClose, nullptr);
}

SYSTEM_BUS_MODULE_EXPORT void g_io_module_unload(GIOModule*) {}
