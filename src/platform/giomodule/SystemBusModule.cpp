// A GIO module of the bundle, for the processes WebKit starts for the application: its
// web and network processes take GLib's shared system-bus connection (GLib's power-profile
// monitor, and its NetworkManager network monitor in the network process), which GLib
// makes with exit-on-close, so that a restart of the bus daemon would end them with
// SIGTERM and the view would reload its page. The application names the module's folder
// in GIO_EXTRA_MODULES; GIO loads it when a process first uses one of its extension
// points, which is before those monitors exist, as they are extension points themselves.
//
// The variable reaches every process the application starts and what those start in
// turn (a D-Bus daemon launched for a missing session bus, the accessibility bus
// launcher it activates). The module acts only in WebKit's web and network processes,
// known by their executable; in any other program it does nothing, and GLib's shared
// connection there keeps exit-on-close as GLib made it.
//
// In WebKit's two processes the load turns exit-on-close off on that shared connection
// and holds it for the rest of the process, so that it stays the shared one. It does not
// wait for the bus: the connection is asked for asynchronously. Being the first to ask,
// the request makes the connection on the loading thread's context (in both processes the
// main thread's), and GLib reports a close on the context the connection was made on: the
// request's answer is queued there before any close can be, so the flag is off before
// GLib looks at it. After a restart GLib's monitors there keep their last state: they do
// not follow the new bus, and a later first user of the system bus in those processes
// gets the closed connection.

#include <gio/gio.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include <unistd.h>

#define SYSTEM_BUS_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Kept for the rest of the process: while it is held GLib hands out no other connection.
GDBusConnection* held = nullptr;

void holdWithoutExitOnClose(GObject*, GAsyncResult* result, gpointer) {
    // Without a bus there is nothing to hold; GLib's monitors fail the same way.
    held = g_bus_get_finish(result, nullptr);
    if (held != nullptr) g_dbus_connection_set_exit_on_close(held, FALSE);
}

bool isWebKitsWebOrNetworkProcess(std::string_view name) {
    return name == "WebKitWebProcess" || name == "WebKitNetworkProcess";
}

std::string_view lastComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The executable the process runs, not the name it was given: a program may be started
// under any name, but only WebKit's executables are WebKit's processes. Only without
// /proc (which WebKit's sandbox mounts) does the name the process was started under count.
bool runsInWebKitsWebOrNetworkProcess() {
    char executable[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0) return isWebKitsWebOrNetworkProcess(program_invocation_short_name);
    std::string_view path(executable, static_cast<std::size_t>(length));
    // The file replaced since the process started (a package upgrade) is still the same program.
    constexpr std::string_view replaced = " (deleted)";
    if (path.ends_with(replaced)) path.remove_suffix(replaced.size());
    return isWebKitsWebOrNetworkProcess(lastComponent(path));
}

}  // namespace

SYSTEM_BUS_MODULE_EXPORT void g_io_module_load(GIOModule*) {
    if (!runsInWebKitsWebOrNetworkProcess()) return;
    g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, holdWithoutExitOnClose, nullptr);
}

SYSTEM_BUS_MODULE_EXPORT void g_io_module_unload(GIOModule*) {}
