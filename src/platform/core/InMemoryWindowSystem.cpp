/*
 * Keeps windows in memory and reports full-screen changes later, on the main loop, through the
 * system's notification center. A window's state flips at once, while the queued notification
 * holds the window by shared pointer. Windows must therefore be made through addWindow, and the
 * system must outlive queued posts. Closing only marks a window: it stays in the list, but
 * windows() leaves it out.
 */
#include "platform/core/InMemoryWindowSystem.h"

#include "platform/core/EventLoop.h"

namespace platform {

InMemoryWindow::InMemoryWindow(InMemoryWindowSystem& system, std::string title, std::uint64_t styleMask,
                               bool hasZoomButton)
    : system_(system), title_(std::move(title)), styleMask_(styleMask) {
    if (hasZoomButton) zoomButton_.emplace();
}

WindowButton* InMemoryWindow::standardWindowButton(WindowButtonKind kind) {
    // Only the zoom button exists, and only when the window was made with one. Any other kind
    // gives null.
    if (kind == WindowButtonKind::zoom && zoomButton_) return &*zoomButton_;
    return nullptr;
}

void InMemoryWindow::toggleFullScreen() {
    ++toggleCount_;
    // The toggle is counted even when the window is closed, so tests can see attempts on a closed
    // window.
    if (closed_) return;
    changeFullScreenLater(!fullScreen_);
}

void InMemoryWindow::exitFullScreenByUser() {
    if (fullScreen_) changeFullScreenLater(false);
}

void InMemoryWindow::changeFullScreenLater(bool fullScreen) {
    // isFullScreen already shows the new state before the notification is posted.
    fullScreen_ = fullScreen;
    dispatchMain([self = shared_from_this(), fullScreen] {
        self->system_.notifications().post(
            fullScreen ? WindowNotification::didEnterFullScreen : WindowNotification::didExitFullScreen, *self);
    });
}

void InMemoryWindow::close() { closed_ = true; }

std::shared_ptr<InMemoryWindow> InMemoryWindowSystem::addWindow(std::string title, std::uint64_t styleMask,
                                                                bool hasZoomButton) {
    auto window = std::make_shared<InMemoryWindow>(*this, std::move(title), styleMask, hasZoomButton);
    windows_.push_back(window);
    return window;
}

std::vector<std::shared_ptr<Window>> InMemoryWindowSystem::windows() {
    ++windowListReads_;
    std::vector<std::shared_ptr<Window>> open;
    for (const auto& window : windows_) {
        if (!window->isClosed()) open.push_back(window);
    }
    return open;
}

WindowObserverId InMemoryWindowSystem::addObserver(WindowNotification notification, const Window& window,
                                                   std::function<void()> block) {
    return notifications_.add(notification, window, std::move(block));
}

}  // namespace platform
