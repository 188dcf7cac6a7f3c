#include "platform/x11/X11DisplayLoss.h"

#include "platform/core/EventLoop.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace platform {

namespace {

std::function<void()>& installedHandler() {
    static std::function<void()> handler;
    return handler;
}

std::atomic<bool> handlingOnMain{false};

[[noreturn]] void waitForTheEnd() {
    for (;;) ::pause();
}

int onDisplayLost(Display*) {
    // Xlib ends the process when this returns, so it never does.
    if (!isMainThread()) {
        // Another thread's connection noticed first: the main thread runs the handler,
        // this thread waits for the process to end.
        dispatchMain([] { onDisplayLost(nullptr); });
        waitForTheEnd();
    }
    if (!handlingOnMain.exchange(true)) {
        // Calls on the lost connection now return at once, so the handler may use GDK.
        if (auto& handler = installedHandler()) handler();
        std::fflush(stdout);
        std::fflush(stderr);
        // Not exit(): static destructors and GDK's exit hooks would use the lost display.
        ::_exit(0);
    }
    // The handler used the lost connection again: the call returns with nothing (see the
    // exit handler below) and the handler goes on.
    return 0;
}

void afterDisplayLost(Display*, void*) {
    // Reached only when onDisplayLost returned, inside the handler's own run: returning
    // lets the failed call return instead of ending the process.
}

}  // namespace

void setX11DisplayLossHandler(std::function<void()> handler) {
    installedHandler() = std::move(handler);
    XSetIOErrorHandler(onDisplayLost);
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), afterDisplayLost, nullptr);
    }
}

void survivesDisplayLoss(::_XDisplay* connection) {
    if (connection != nullptr) XSetIOErrorExitHandler(connection, afterDisplayLost, nullptr);
}

}  // namespace platform
