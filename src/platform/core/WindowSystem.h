#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;
    bool operator==(const Rect&) const = default;
};

// Style-mask bits of a window.
namespace WindowStyleMask {
inline constexpr std::uint64_t titled = 1;
inline constexpr std::uint64_t closable = 2;
inline constexpr std::uint64_t miniaturizable = 4;
inline constexpr std::uint64_t resizable = 8;
}  // namespace WindowStyleMask

// Collection-behaviour bits of a window.
namespace WindowCollectionBehavior {
inline constexpr std::uint64_t fullScreenPrimary = 0x80;
}

enum class WindowTabbingMode { automatic = 0, preferred = 1, disallowed = 2 };
enum class WindowButtonKind { close = 0, miniaturize = 1, zoom = 2 };
enum class WindowNotification { didEnterFullScreen, didExitFullScreen };

// One of a window's title-bar buttons.
class WindowButton {
public:
    virtual ~WindowButton() = default;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
};

// A top-level window of the application. Main thread only.
class Window {
public:
    virtual ~Window() = default;

    virtual std::string title() const = 0;
    // On screen.
    virtual bool isVisible() const = 0;
    virtual double alphaValue() const = 0;
    virtual void setAlphaValue(double alpha) = 0;
    virtual Point frameOrigin() const = 0;
    // Moves the window; its size stays.
    virtual void setFrameOrigin(Point origin) = 0;
    virtual std::uint64_t styleMask() const = 0;
    virtual void setStyleMask(std::uint64_t mask) = 0;
    virtual std::uint64_t collectionBehavior() const = 0;
    virtual void setCollectionBehavior(std::uint64_t behavior) = 0;
    virtual WindowTabbingMode tabbingMode() const = 0;
    virtual void setTabbingMode(WindowTabbingMode mode) = 0;
    // The button of that kind, or null when the window has none. Owned by the window.
    virtual WindowButton* standardWindowButton(WindowButtonKind kind) = 0;
    // Enters full screen when out of it, leaves it when in it. The change is reported
    // later through the window's full-screen notifications.
    virtual void toggleFullScreen() = 0;
    virtual bool isFullScreen() const = 0;
    // Closes the window whatever its style; it leaves the window list.
    virtual void close() = 0;
};

using WindowObserverId = std::uint64_t;

// The application's windows and the screens they are shown on. Main thread only.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // The application's windows, in the platform's order.
    virtual std::vector<std::shared_ptr<Window>> windows() = 0;
    // The screens' frames; the first is the main screen.
    virtual std::vector<Rect> screens() const = 0;
    virtual void setAllowsAutomaticWindowTabbing(bool allows) = 0;
    virtual bool allowsAutomaticWindowTabbing() const = 0;

    // Runs the block on the main thread each time the window posts the notification,
    // until the observer is removed.
    virtual WindowObserverId addObserver(WindowNotification notification, const Window& window,
                                         std::function<void()> block) = 0;
    virtual void removeObserver(WindowObserverId observer) = 0;
};

void setWindowSystem(WindowSystem* windowSystem);
WindowSystem& windowSystem();

}  // namespace platform
