#pragma once

#include "platform/core/WindowNotificationCenter.h"
#include "platform/core/WindowSystem.h"

#include <gtk/gtk.h>

#include <memory>

namespace platform {

// A GTK top-level window seen as a platform window. Mapping:
// - alpha is the widget's opacity; the frame origin is the window's position;
// - the closable bit is GTK's "deletable"; the miniaturizable bit and the zoom button are
//   the window manager's minimise and maximise functions;
// - full-screen-primary and the tabbing mode are kept on this object (GTK has no such
//   notions); toggleFullScreen is fullscreen/unfullscreen, and the full-screen
//   notifications come from GTK's window-state changes;
// - once the closable bit is cleared, a close request from the window manager is refused;
// - without a window manager that does full screen (EWMH), the window covers its monitor
//   by itself and posts the full-screen notifications on the next main-loop turn.
// When the GTK window is destroyed, the object stays as an inert, invisible window.
class GtkPlatformWindow final : public Window {
public:
    GtkPlatformWindow(GtkWindow* window, WindowNotificationCenter& notifications);
    ~GtkPlatformWindow() override;
    GtkPlatformWindow(const GtkPlatformWindow&) = delete;
    GtkPlatformWindow& operator=(const GtkPlatformWindow&) = delete;

    std::string title() const override;
    bool isVisible() const override;
    double alphaValue() const override;
    void setAlphaValue(double alpha) override;
    Point frameOrigin() const override;
    void setFrameOrigin(Point origin) override;
    std::uint64_t styleMask() const override;
    void setStyleMask(std::uint64_t mask) override;
    std::uint64_t collectionBehavior() const override { return collectionBehavior_; }
    void setCollectionBehavior(std::uint64_t behavior) override { collectionBehavior_ = behavior; }
    WindowTabbingMode tabbingMode() const override { return tabbingMode_; }
    void setTabbingMode(WindowTabbingMode mode) override { tabbingMode_ = mode; }
    WindowButton* standardWindowButton(WindowButtonKind kind) override;
    void toggleFullScreen() override;
    bool isFullScreen() const override;
    void close() override;

    GtkWindow* gtkWindow() const { return window_; }
    // Stops following the GTK window; from then on this is an inert, invisible window.
    void forgetWindow();

private:
    class ZoomButton final : public WindowButton {
    public:
        explicit ZoomButton(GtkPlatformWindow& owner) : owner_(owner) {}
        bool isEnabled() const override { return owner_.zoomEnabled_; }
        void setEnabled(bool enabled) override;

    private:
        GtkPlatformWindow& owner_;
    };

    static gboolean onDeleteEvent(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean onWindowStateEvent(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
    static void onRealize(GtkWidget* widget, gpointer self);
    static void onDestroy(GtkWidget* widget, gpointer self);
    void applyFunctions();
    bool windowManagerDoesFullScreen() const;
    void toggleOwnFullScreen();
    void postLater(WindowNotification notification);

    GtkWindow* window_;
    WindowNotificationCenter& notifications_;
    std::uint64_t collectionBehavior_ = 0;
    WindowTabbingMode tabbingMode_ = WindowTabbingMode::automatic;
    bool miniaturizable_ = true;
    bool zoomEnabled_ = true;
    // Set once the window manager's functions differ from GTK's defaults.
    bool functionsChanged_ = false;
    ZoomButton zoomButton_{*this};
    // Full screen made by the window itself, and where it was before.
    bool ownFullScreen_ = false;
    GdkRectangle geometryBeforeFullScreen_{0, 0, 0, 0};
    // Expires with this object: what posted notifications hold instead of it.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    gulong handlers_[4] = {0, 0, 0, 0};
};

}  // namespace platform
