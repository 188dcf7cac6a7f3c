/*
 * Starts a private Xvfb server and then the openbox window manager on it, and stops both again.
 * The constructor runs the two starts in order, because the window manager needs the display name
 * that starting the server fills in, and records whether both came up in `ready_`. The destructor
 * asks openbox to end before it drops the server. `stopServer` instead drops the server under the
 * running openbox and only waits for openbox to end. Start failures become failures of the current
 * test, not exceptions.
 */
#include "TestXDisplay.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A window manager that follows the window-manager hints puts one window id in the root window's
// `_NET_SUPPORTING_WM_CHECK` property. Finding exactly one value there counts as running. Each
// call opens and closes its own connection, and a display that cannot be opened yet counts as not
// running.
bool windowManagerIsRunning(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr) return false;
    Atom check = XInternAtom(connection, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(connection, DefaultRootWindow(connection), check, 0, 1, False, XA_WINDOW,
                                          &type, &format, &count, &after, &data) == Success &&
                       count == 1;
    // The property data is freed whether or not the read succeeded.
    if (data) XFree(data);
    XCloseDisplay(connection);
    return found;
}

}  // namespace

TestXDisplay::TestXDisplay(const std::filesystem::path& workDirectory) {
    // `&&` short-circuits, so openbox is never started when the server failed, and `name_` stays
    // empty then.
    ready_ = startServer() && startWindowManager(workDirectory);
}

// openbox gets SIGTERM and up to 5 s to exit while its display still exists. Only then is the
// server reset.
TestXDisplay::~TestXDisplay() {
    if (windowManager_) {
        windowManager_->signal(SIGTERM);
        windowManager_->waitForExit(5s);
    }
    server_.reset();
}

// No signal is sent here: openbox is expected to end on its own once its display is gone. The wait
// is bounded at 5 s.
void TestXDisplay::stopServer() {
    server_.reset();
    if (windowManager_) windowManager_->waitForExit(5s);
}

// `XvfbDisplay` reports failure by throwing. The exception is turned into a test failure, and the
// text is kept in the report.
bool TestXDisplay::startServer() {
    try {
        server_ = std::make_unique<XvfbDisplay>();
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        return false;
    }
    name_ = server_->name();
    return true;
}

bool TestXDisplay::startWindowManager(const std::filesystem::path& workDirectory) {
    ChildProcess::Options options;
    // `HOME` and `XDG_CONFIG_HOME` point into the work directory, so openbox reads and writes its
    // configuration there. `DISPLAY` sends it to the new server.
    options.environment = {{"DISPLAY", name_},
                           {"HOME", workDirectory.string()},
                           {"XDG_CONFIG_HOME", (workDirectory / "config").string()}};
    options.standardError = workDirectory / "openbox.log";
    windowManager_ = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"}, options);
    // Polls every 20 ms for up to 15 s. It gives up early when the openbox process has already
    // exited, since the property can then never appear.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!windowManagerIsRunning(name_)) {
        if (!windowManager_->isRunning() || std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "openbox did not start";
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}
