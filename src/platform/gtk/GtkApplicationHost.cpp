#include "platform/gtk/GtkApplicationHost.h"

#include "platform/core/EventLoop.h"
#include "platform/gtk/GtkNativeView.h"
#include "platform/gtk/GtkWindowSystem.h"
#include "platform/x11/X11DisplayLoss.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

#include <mutex>

namespace platform {

namespace {

class GtkApplication final : public Application {
public:
    explicit GtkApplication(ApplicationDelegate& delegate) : delegate_(delegate) {}

    void terminate() override {
        if (terminating_) return;
        terminating_ = true;
        // Carried out by the run loop after the caller's work returns.
        dispatchMain([this] {
            willTerminate();
            gtk_main_quit();
        });
    }

    // The display is gone: no later main-loop turn can be counted on, so the delegate
    // hears of the termination now; the caller ends the process.
    void terminateNow() {
        terminating_ = true;
        willTerminate();
    }

private:
    void willTerminate() {
        if (willTerminateCalled_) return;
        willTerminateCalled_ = true;
        // A display lost meanwhile ends the process only once the delegate is done.
        ExitCleanUpScope cleanUp;
        delegate_.applicationWillTerminate();
    }

    ApplicationDelegate& delegate_;
    bool terminating_ = false;
    bool willTerminateCalled_ = false;
};

// The session's hang-up (the terminal or the log-in session going away) is the system
// asking the application to quit.
gboolean onHangUp(gpointer application) {
    static_cast<GtkApplication*>(application)->terminate();
    return G_SOURCE_CONTINUE;
}

GtkWidget* makeSceneWindow(const WindowScene& scene, const std::shared_ptr<NativeView>& content) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), scene.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), scene.identifier.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
    // The content view's backend made a GTK widget; it fills the whole window.
    if (auto* view = dynamic_cast<GtkNativeView*>(content.get())) {
        gtk_container_add(GTK_CONTAINER(window), view->widget());
    }
    return window;
}

}  // namespace

bool openGtkDisplayEarly() {
    // The kiosk window's handling needs X11 (window-manager hints, the input grab of
    // assessment mode); under Wayland it runs through Xwayland.
    // GDK keeps a copy of the text and drops the previous one without freeing it: set once.
    static std::once_flag backendsChosen;
    std::call_once(backendsChosen, [] { gdk_set_allowed_backends("x11"); });
    return gtk_init_check(nullptr, nullptr);
}

int runGtkApplication(ApplicationDelegate& delegate, const WindowScene& scene) {
    if (!openGtkDisplayEarly()) {
        std::fputs("OmbrixCandidate: cannot open the display\n", stderr);
        return 1;
    }
    GtkWindowSystem windowSystem;
    setWindowSystem(&windowSystem);
    GtkApplication application(delegate);
    setSharedApplication(&application);
    setX11DisplayLossHandler([&application] { application.terminateNow(); });
    const guint hangUpSource = g_unix_signal_add(SIGHUP, onHangUp, &application);

    // The scene's content lives as long as the application runs.
    const std::shared_ptr<NativeView> content = scene.makeContent ? scene.makeContent() : nullptr;
    gtk_widget_show_all(makeSceneWindow(scene, content));

    delegate.applicationDidFinishLaunching();
    gtk_main();
    g_source_remove(hangUpSource);
    setX11DisplayLossHandler({});
    setSharedApplication(nullptr);
    setWindowSystem(nullptr);
    return 0;
}

}  // namespace platform
