/*
 * Makes the primary window the kiosk window once it is visible. The code polls for the window,
 * closes the extra windows, and hides the primary window and moves it to the first screen. It then
 * starts full screen after a delay. The first entry into full screen locks the window's chrome and
 * shows it. fullscreenObserver_ links configureKioskWindow to that first-entry handler, and every
 * exit from full screen toggles back in.
 */
#include "app/AppDelegate.h"
#include "app/OmbrixCandidate.h"

#include "platform/core/Application.h"
#include "platform/core/EventLoop.h"
#include "platform/core/StandardOutput.h"

namespace {

// Returns the first match in the window system's order, or null. With visibleOnly false, a hidden
// window also matches.
std::shared_ptr<platform::Window> firstWindowTitledPrimary(bool visibleOnly) {
    for (const auto& window : platform::windowSystem().windows()) {
        if (window->title() != primaryWindowTitle) continue;
        if (visibleOnly && !window->isVisible()) continue;
        return window;
    }
    return nullptr;
}

}  // namespace

void AppDelegate::waitForPrimaryWindow(std::shared_ptr<int> attempt, std::function<void()> action) {
    // The window itself is not handed on: the action finds it again by its title.
    if (firstWindowTitledPrimary(true)) {
        action();
        return;
    }
    // The check at attempt 0 runs first, so giving up happens when attempt reaches 50. That is 51
    // checks, spaced 0.2 s apart, about 10 s in all.
    if (*attempt > maximumWindowRetries - 1) {
        platform::printLine("ERROR: timed out waiting for primary window, quitting");
        assessment_->endAssessmentMode();
        platform::sharedApplication().terminate();
        return;
    }
    ++*attempt;
    // Both attempt and action are shared by every scheduled retry. The weak reference drops a
    // pending retry once the delegate is gone.
    platform::dispatchMainAfter(windowRetryInterval, [weak = weakSelf(), attempt, action] {
        if (auto self = weak.lock()) self->waitForPrimaryWindow(attempt, action);
    });
}

void AppDelegate::configureKioskWindow() {
    closeExtraWindows();
    auto window = firstWindowTitledPrimary(false);
    if (!window) {
        platform::printLine("WARNING: could not find primary window for kiosk configuration");
        return;
    }
    auto& windows = platform::windowSystem();
    // Invisible until it is in full screen.
    window->setAlphaValue(0);
    // With no screens, the window keeps its origin.
    if (const auto screens = windows.screens(); !screens.empty()) window->setFrameOrigin(screens.front().origin);
    window->setCollectionBehavior(window->collectionBehavior() | platform::WindowCollectionBehavior::fullScreenPrimary);

    // Registered before the delayed toggle below, so the first entry into full screen is observed.
    fullscreenObserver_ = windows.addObserver(platform::WindowNotification::didEnterFullScreen, *window,
                                              [weak = weakSelf(), window] {
                                                  if (auto self = weak.lock()) self->kioskWindowDidEnterFullScreen(window);
                                              });
    // Kept for the life of the process: every exit from full screen is answered by a new entry.
    windows.addObserver(platform::WindowNotification::didExitFullScreen, *window, [window] { window->toggleFullScreen(); });
    platform::dispatchMainAfter(fullScreenDelay, [window] { window->toggleFullScreen(); });
}

void AppDelegate::closeExtraWindows() {
    bool primaryFound = false;
    for (const auto& window : platform::windowSystem().windows()) {
        // Only the first window with the primary title is kept. Later windows with that title are
        // closed like the rest when they are closable and titled.
        if (!primaryFound && window->title() == primaryWindowTitle) {
            primaryFound = true;
            window->setTabbingMode(platform::WindowTabbingMode::disallowed);
            continue;
        }
        // Untitled windows and windows without a close control stay open.
        if ((window->styleMask() & platform::WindowStyleMask::closable) != 0 && !window->title().empty()) {
            window->close();
        }
    }
}

void AppDelegate::kioskWindowDidEnterFullScreen(const std::shared_ptr<platform::Window>& window) {
    lockWindowChrome(*window);
    window->setAlphaValue(1.0);
    // Only the first entry locks and shows the window; re-entries leave it as it is.
    if (fullscreenObserver_) platform::windowSystem().removeObserver(*fullscreenObserver_);
    fullscreenObserver_.reset();
}

void AppDelegate::lockWindowChrome(platform::Window& window) {
    // Two separate updates, each reading the mask as the previous one left it.
    window.setStyleMask(window.styleMask() & ~platform::WindowStyleMask::miniaturizable);
    window.setStyleMask(window.styleMask() & ~platform::WindowStyleMask::closable);
    if (auto* zoom = window.standardWindowButton(platform::WindowButtonKind::zoom)) zoom->setEnabled(false);
}
