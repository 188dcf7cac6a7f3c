#include "platform/gtk/GtkWindowSystem.h"

#include "platform/gtk/GtkPlatformWindow.h"

#include <gtk/gtk.h>

#include <map>

namespace platform {

struct GtkWindowSystem::Impl {
    WindowNotificationCenter notifications;
    // One platform window per GTK window, so that a window keeps its identity (and its
    // observers) across searches. Destroyed windows leave the map on the next search.
    std::map<GtkWindow*, std::shared_ptr<GtkPlatformWindow>> wrappers;

    ~Impl() {
        // Windows may outlive this system; their wrappers stop listening to them.
        for (auto& [window, wrapper] : wrappers) wrapper->forgetWindow();
    }

    std::shared_ptr<GtkPlatformWindow> wrap(GtkWindow* window) {
        auto& wrapper = wrappers[window];
        // A wrapper whose window was destroyed may sit at the address of a new window.
        if (!wrapper || wrapper->gtkWindow() != window) {
            wrapper = std::make_shared<GtkPlatformWindow>(window, notifications);
        }
        return wrapper;
    }
};

GtkWindowSystem::GtkWindowSystem() : impl_(std::make_unique<Impl>()) {}

GtkWindowSystem::~GtkWindowSystem() = default;

std::vector<std::shared_ptr<Window>> GtkWindowSystem::windows() {
    for (auto it = impl_->wrappers.begin(); it != impl_->wrappers.end();) {
        it = it->second->gtkWindow() == nullptr ? impl_->wrappers.erase(it) : std::next(it);
    }
    std::vector<std::shared_ptr<Window>> result;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL || GTK_IS_OFFSCREEN_WINDOW(window)) continue;
        result.push_back(impl_->wrap(window));
    }
    g_list_free(toplevels);
    return result;
}

std::vector<Rect> GtkWindowSystem::screens() const {
    std::vector<Rect> result;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return result;
    auto append = [&result](GdkMonitor* monitor) {
        GdkRectangle geometry;
        gdk_monitor_get_geometry(monitor, &geometry);
        result.push_back({{static_cast<double>(geometry.x), static_cast<double>(geometry.y)},
                          {static_cast<double>(geometry.width), static_cast<double>(geometry.height)}});
    };
    // The main screen comes first: the primary monitor when the display names one, then
    // the others in GDK's order.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary != nullptr) append(primary);
    const int count = gdk_display_get_n_monitors(display);
    for (int index = 0; index < count; ++index) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, index);
        if (monitor != primary) append(monitor);
    }
    return result;
}

WindowObserverId GtkWindowSystem::addObserver(WindowNotification notification, const Window& window,
                                              std::function<void()> block) {
    return impl_->notifications.add(notification, window, std::move(block));
}

void GtkWindowSystem::removeObserver(WindowObserverId observer) { impl_->notifications.remove(observer); }

}  // namespace platform
