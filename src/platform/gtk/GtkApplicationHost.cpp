#include "platform/gtk/GtkApplicationHost.h"

#include "platform/core/EventLoop.h"
#include "platform/gtk/GtkNativeView.h"
#include "platform/gtk/GtkWindowSystem.h"

#include <gtk/gtk.h>

#include <cstdio>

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
            delegate_.applicationWillTerminate();
            gtk_main_quit();
        });
    }

private:
    ApplicationDelegate& delegate_;
    bool terminating_ = false;
};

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

int runGtkApplication(ApplicationDelegate& delegate, const WindowScene& scene) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("OmbrixCandidate: cannot open the display\n", stderr);
        return 1;
    }
    GtkWindowSystem windowSystem;
    setWindowSystem(&windowSystem);
    GtkApplication application(delegate);
    setSharedApplication(&application);

    // The scene's content lives as long as the application runs.
    const std::shared_ptr<NativeView> content = scene.makeContent ? scene.makeContent() : nullptr;
    gtk_widget_show_all(makeSceneWindow(scene, content));

    delegate.applicationDidFinishLaunching();
    gtk_main();
    setSharedApplication(nullptr);
    setWindowSystem(nullptr);
    return 0;
}

}  // namespace platform
