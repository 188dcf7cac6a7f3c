/*
 * Wraps a GtkWindow as a platform window: the style mask maps onto GTK's decorated, resizable and
 * deletable properties plus window-manager function hints. Signal handlers connected in the
 * constructor reapply those hints on realize, refuse window-manager closes for non-closable
 * windows and turn fullscreen changes into notifications. After GTK destroys the window,
 * forgetWindow clears the pointer and the accessors fall back to defaults. Full screen goes to the
 * window manager when it supports the EWMH hint and is otherwise emulated by covering a monitor.
 */
#include "platform/gtk/GtkPlatformWindow.h"

#include "platform/core/EventLoop.h"

#include <gdk/gdkx.h>

namespace platform {

// Realize is connected after GTK's own handler, so the GdkWindow exists when applyFunctions runs;
// the ids are kept for forgetWindow.
GtkPlatformWindow::GtkPlatformWindow(GtkWindow* window, WindowNotificationCenter& notifications)
    : window_(window), notifications_(notifications) {
    handlers_[0] = g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);
    handlers_[1] = g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowStateEvent), this);
    handlers_[2] = g_signal_connect_after(window_, "realize", G_CALLBACK(onRealize), this);
    handlers_[3] = g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
}

GtkPlatformWindow::~GtkPlatformWindow() { forgetWindow(); }

// Runs from the destroy signal and again from the destructor; the null check makes the second call
// do nothing, and disconnecting stops signals reaching a freed object.
void GtkPlatformWindow::forgetWindow() {
    if (window_ == nullptr) return;
    for (gulong& handler : handlers_) {
        if (handler != 0) g_signal_handler_disconnect(window_, handler);
        handler = 0;
    }
    window_ = nullptr;
}

std::string GtkPlatformWindow::title() const {
    const char* title = window_ ? gtk_window_get_title(window_) : nullptr;
    return title ? title : "";
}

bool GtkPlatformWindow::isVisible() const { return window_ && gtk_widget_get_mapped(GTK_WIDGET(window_)); }

double GtkPlatformWindow::alphaValue() const { return window_ ? gtk_widget_get_opacity(GTK_WIDGET(window_)) : 1.0; }

void GtkPlatformWindow::setAlphaValue(double alpha) {
    if (window_) gtk_widget_set_opacity(GTK_WIDGET(window_), alpha);
}

Point GtkPlatformWindow::frameOrigin() const {
    if (!window_) return {};
    gint x = 0;
    gint y = 0;
    gtk_window_get_position(window_, &x, &y);
    return {static_cast<double>(x), static_cast<double>(y)};
}

void GtkPlatformWindow::setFrameOrigin(Point origin) {
    if (window_) gtk_window_move(window_, static_cast<gint>(origin.x), static_cast<gint>(origin.y));
}

// GTK has no minimisable property, so that bit comes from the stored flag; the others come from
// the window.
std::uint64_t GtkPlatformWindow::styleMask() const {
    if (!window_) return 0;
    std::uint64_t mask = 0;
    if (gtk_window_get_decorated(window_)) mask |= WindowStyleMask::titled;
    if (gtk_window_get_deletable(window_)) mask |= WindowStyleMask::closable;
    if (miniaturizable_) mask |= WindowStyleMask::miniaturizable;
    if (gtk_window_get_resizable(window_)) mask |= WindowStyleMask::resizable;
    return mask;
}

// Equal masks return untouched; otherwise titled and resizable change only when they differ, while
// deletable and the function hints are always rewritten.
void GtkPlatformWindow::setStyleMask(std::uint64_t mask) {
    if (!window_) return;
    const std::uint64_t current = styleMask();
    if (current == mask) return;
    if ((mask & WindowStyleMask::titled) != (current & WindowStyleMask::titled)) {
        gtk_window_set_decorated(window_, (mask & WindowStyleMask::titled) != 0);
    }
    if ((mask & WindowStyleMask::resizable) != (current & WindowStyleMask::resizable)) {
        gtk_window_set_resizable(window_, (mask & WindowStyleMask::resizable) != 0);
    }
    // GTK resets the window manager's functions when "deletable" changes; ours follow.
    gtk_window_set_deletable(window_, (mask & WindowStyleMask::closable) != 0);
    miniaturizable_ = (mask & WindowStyleMask::miniaturizable) != 0;
    // Until a setter raises this flag, applyFunctions leaves GTK's default hints alone, even on
    // realize.
    functionsChanged_ = true;
    applyFunctions();
}

void GtkPlatformWindow::ZoomButton::setEnabled(bool enabled) {
    owner_.zoomEnabled_ = enabled;
    owner_.functionsChanged_ = true;
    owner_.applyFunctions();
}

// Every other kind, and zoom on a fixed-size or forgotten window, yields null.
WindowButton* GtkPlatformWindow::standardWindowButton(WindowButtonKind kind) {
    // The window manager offers maximising only for resizable windows.
    if (kind == WindowButtonKind::zoom && window_ && gtk_window_get_resizable(window_)) return &zoomButton_;
    return nullptr;
}

void GtkPlatformWindow::applyFunctions() {
    if (!window_ || !functionsChanged_) return;
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdkWindow == nullptr) return;  // applied on realize
    // Move is always allowed; for example a resizable, closable window with zoom enabled but not
    // miniaturizable gets MOVE|RESIZE|CLOSE|MAXIMIZE.
    int functions = GDK_FUNC_MOVE;
    if (gtk_window_get_resizable(window_)) functions |= GDK_FUNC_RESIZE;
    if (gtk_window_get_deletable(window_)) functions |= GDK_FUNC_CLOSE;
    if (miniaturizable_) functions |= GDK_FUNC_MINIMIZE;
    if (zoomEnabled_ && gtk_window_get_resizable(window_)) functions |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gdkWindow, static_cast<GdkWMFunction>(functions));
}

void GtkPlatformWindow::onRealize(GtkWidget*, gpointer self) { static_cast<GtkPlatformWindow*>(self)->applyFunctions(); }

void GtkPlatformWindow::onDestroy(GtkWidget*, gpointer self) { static_cast<GtkPlatformWindow*>(self)->forgetWindow(); }

// TRUE stops the delete-event so the window survives; FALSE lets GTK's default handler destroy it.
gboolean GtkPlatformWindow::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    // A window without a close control cannot be closed by the window manager.
    auto* window = static_cast<GtkPlatformWindow*>(self);
    return (window->styleMask() & WindowStyleMask::closable) == 0 ? TRUE : FALSE;
}

gboolean GtkPlatformWindow::onWindowStateEvent(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        auto* window = static_cast<GtkPlatformWindow*>(self);
        const bool fullScreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        window->notifications_.post(
            fullScreen ? WindowNotification::didEnterFullScreen : WindowNotification::didExitFullScreen, *window);
    }
    return FALSE;
}

// The emulated state comes first: emulation only moves and resizes, setting no GDK fullscreen
// state.
bool GtkPlatformWindow::isFullScreen() const {
    if (!window_) return false;
    if (ownFullScreen_) return true;
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_));
    return gdkWindow && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// Assumes window_ is set; screens that are not X11 count as supporting it.
bool GtkPlatformWindow::windowManagerDoesFullScreen() const {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (!GDK_IS_X11_SCREEN(screen)) return true;
    // False without a running EWMH window manager: then nobody answers the request.
    return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
}

// The weak pointer to lifetime_ empties the queued post once this object is destroyed; a null
// window_ skips it after the window is gone.
void GtkPlatformWindow::postLater(WindowNotification notification) {
    // Like the window manager's answer, the notification comes after the request.
    dispatchMain([this, alive = std::weak_ptr<int>(lifetime_), notification] {
        if (alive.lock() && window_) notifications_.post(notification, *this);
    });
}

void GtkPlatformWindow::toggleOwnFullScreen() {
    if (ownFullScreen_) {
        ownFullScreen_ = false;
        const GdkRectangle& before = geometryBeforeFullScreen_;
        gtk_window_move(window_, before.x, before.y);
        gtk_window_resize(window_, before.width, before.height);
        postLater(WindowNotification::didExitFullScreen);
        return;
    }
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_));
    // Falls back from the window's monitor to the primary, then the first; with none, nothing
    // changes and no notification is posted.
    GdkMonitor* monitor = gdkWindow ? gdk_display_get_monitor_at_window(display, gdkWindow) : nullptr;
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // Saved before the move, so leaving restores it: an 800x600 window at 100,50 that covered a
    // 1920x1080 monitor at 0,0 returns to 100,50 at 800x600.
    gtk_window_get_position(window_, &geometryBeforeFullScreen_.x, &geometryBeforeFullScreen_.y);
    gtk_window_get_size(window_, &geometryBeforeFullScreen_.width, &geometryBeforeFullScreen_.height);
    ownFullScreen_ = true;
    gtk_window_move(window_, area.x, area.y);
    gtk_window_resize(window_, area.width, area.height);
    if (gdkWindow) gdk_window_raise(gdkWindow);
    postLater(WindowNotification::didEnterFullScreen);
}

void GtkPlatformWindow::toggleFullScreen() {
    if (!window_) return;
    // Once emulated, leaving goes the same way even if a window manager has appeared since,
    // restoring the saved geometry; otherwise the window manager's answer arrives as a
    // window-state event.
    if (ownFullScreen_ || !windowManagerDoesFullScreen()) {
        toggleOwnFullScreen();
        return;
    }
    if (isFullScreen()) {
        gtk_window_unfullscreen(window_);
    } else {
        gtk_window_fullscreen(window_);
    }
}

void GtkPlatformWindow::close() {
    // Like the platform's close: whatever the style mask, without asking the window.
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

}  // namespace platform
