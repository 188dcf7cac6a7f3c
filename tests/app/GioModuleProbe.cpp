// A GIO program of the test's, started with the modules variable that the application's
// children inherit: GIO loads its modules (those of GIO_EXTRA_MODULES too), the program
// takes GLib's shared system-bus connection as GLib makes it and runs until something
// ends it. It says when it is on the bus, when the connection closes, and, should it
// outlive the close, that it still runs.
#include <gio/gio.h>

#include <cstdio>

namespace {

void say(const char* line) {
    std::printf("probe: %s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main() {
    // Any default implementation makes GIO load every module it knows of.
    g_tls_backend_get_default();
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) {
        std::printf("probe: no system bus: %s\n", error->message);
        g_error_free(error);
        return 2;
    }
    // The user's handlers of "closed" run before GLib's own, which ends the process with
    // SIGTERM when the connection has exit-on-close; the queued line comes only after it.
    g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) {
                         say("connection closed");
                         g_idle_add(
                             [](gpointer) -> gboolean {
                                 say("still running after the close");
                                 return G_SOURCE_REMOVE;
                             },
                             nullptr);
                     }),
                     nullptr);
    say("on the bus");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
