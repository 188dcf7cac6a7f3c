/*
 * Holds the installed shared application and counts nested exit clean-up scopes on the main
 * thread. Callbacks handed over while a scope is open run, in order, when the outermost scope
 * closes.
 */
#include "platform/core/Application.h"

#include "platform/core/Installed.h"

#include <utility>
#include <vector>

namespace platform {

namespace {
Installed<Application> installedApplication("application");

// Main-thread state: how deep the clean-up's scopes are, and what waits for their end.
int exitCleanUpDepth = 0;
std::vector<std::function<void()>>& afterExitCleanUp() {
    static std::vector<std::function<void()>> waiting;
    return waiting;
}
}  // namespace

void setSharedApplication(Application* application) { installedApplication.set(application); }

Application& sharedApplication() { return installedApplication.get(); }

ExitCleanUpScope::ExitCleanUpScope() { ++exitCleanUpDepth; }

ExitCleanUpScope::~ExitCleanUpScope() {
    if (--exitCleanUpDepth > 0) return;
    // The queue is emptied before anything runs, so a callback that opens a new scope and queues
    // more work leaves that work to the new scope.
    auto waiting = std::exchange(afterExitCleanUp(), {});
    for (auto& then : waiting) then();
}

bool exitCleanUpIsRunning() { return exitCleanUpDepth > 0; }

void whenExitCleanUpIsOver(std::function<void()> then) {
    // With no scope open, the callback runs at once and is never queued.
    if (exitCleanUpDepth == 0) return then();
    afterExitCleanUp().push_back(std::move(then));
}

}  // namespace platform
