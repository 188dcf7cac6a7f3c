#include "platform/x11/X11DisplayLoss.h"

#include "platform/core/Application.h"
#include "platform/core/EventLoop.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

std::function<void()>& installedHandler() {
    static std::function<void()> handler;
    return handler;
}

// The connections whose failed calls may return (afterDisplayLost is their exit handler);
// on any other one Xlib ends the process with status 1 once the error handler returns.
std::mutex connectionsLock;
std::vector<Display*>& survivingConnections() {
    static std::vector<Display*> connections;
    return connections;
}

bool survives(Display* connection) {
    std::lock_guard lock(connectionsLock);
    const auto& connections = survivingConnections();
    return std::find(connections.begin(), connections.end(), connection) != connections.end();
}

void afterDisplayLost(Display* connection, void*) {
    // Reached only when onDisplayLost returned: returning lets the failed call return
    // instead of ending the process. Xlib took the connection's user lock for an exit
    // that does not come; give it back, or another thread's call on it would wait forever.
    XUnlockDisplay(connection);
}

void addSurvivingConnection(Display* connection) {
    XSetIOErrorExitHandler(connection, afterDisplayLost, nullptr);
    std::lock_guard lock(connectionsLock);
    auto& connections = survivingConnections();
    if (std::find(connections.begin(), connections.end(), connection) == connections.end())
        connections.push_back(connection);
}

// Main thread only.
enum class Loss { none, waitingForTheCleanUp, ending };
Loss loss = Loss::none;

[[noreturn]] void waitForTheEnd() {
    for (;;) ::pause();
}

[[noreturn]] void endTheProcess() {
    std::fflush(stdout);
    std::fflush(stderr);
    // Not exit(): static destructors and GDK's exit hooks would use the lost display.
    ::_exit(0);
}

// The handler (the application's termination) runs, then the process ends.
[[noreturn]] void terminateAndEnd() {
    loss = Loss::ending;
    if (auto& handler = installedHandler()) handler();
    endTheProcess();
}

int onDisplayLost(Display* connection) {
    if (!isMainThread()) {
        // Another thread's connection noticed first: the main thread handles the loss,
        // this thread waits for the process to end.
        dispatchMain([] { onDisplayLost(nullptr); });
        waitForTheEnd();
    }
    // Null: the task above, which Xlib does not wait on.
    const bool mayReturn = connection == nullptr || survives(connection);
    if (loss == Loss::none && mayReturn && exitCleanUpIsRunning()) {
        // The clean-up is under way further up this stack: the failed call returns with
        // nothing, the clean-up goes on with its remaining steps, and the termination
        // runs to its end once the clean-up is over.
        loss = Loss::waitingForTheCleanUp;
        whenExitCleanUpIsOver([] { terminateAndEnd(); });
        return 0;
    }
    if (loss == Loss::none) terminateAndEnd();
    // Lost before, and noticed again on this connection (or on another one): the call
    // returns with nothing and the clean-up goes on. Returning would end the process
    // through Xlib's exit(1) on a connection that cannot go on.
    if (!mayReturn) endTheProcess();
    return 0;
}

}  // namespace

void setX11DisplayLossHandler(std::function<void()> handler) {
    installedHandler() = std::move(handler);
    XSetIOErrorHandler(onDisplayLost);
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) addSurvivingConnection(gdk_x11_display_get_xdisplay(display));
}

void survivesDisplayLoss(::_XDisplay* connection) {
    if (connection != nullptr) addSurvivingConnection(connection);
}

}  // namespace platform
