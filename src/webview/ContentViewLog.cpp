/*
 * Returns one logger, created on first call and never destroyed, shared by every caller.
 */
#include "webview/ContentViewLog.h"

#include "platform/core/Bundle.h"

const platform::Logger& contentViewLog() {
    // Never destroyed: see Log.h.
    static const auto* logger = new platform::Logger(platform::Bundle::main()->bundleIdentifier(), "ContentView");
    return *logger;
}
