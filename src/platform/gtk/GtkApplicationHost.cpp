#include "platform/gtk/GtkApplicationHost.h"

#include "platform/core/EventLoop.h"
#include "platform/gtk/GtkNativeView.h"

#include <gtk/gtk.h>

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

}  // namespace

int runGtkApplication(ApplicationDelegate& delegate, const WindowScene& scene) {
    gtk_init(nullptr, nullptr);
    GtkApplication application(delegate);
    setSharedApplication(&application);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), scene.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), scene.identifier.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
    // The content view's backend made a GTK widget; it fills the whole window.
    std::shared_ptr<NativeView> content = scene.makeContent ? scene.makeContent() : nullptr;
    if (auto* widget = dynamic_cast<GtkNativeView*>(content.get())) {
        gtk_container_add(GTK_CONTAINER(window), widget->widget());
    }
    gtk_widget_show_all(window);

    delegate.applicationDidFinishLaunching();
    gtk_main();
    setSharedApplication(nullptr);
    return 0;
}

}  // namespace platform
