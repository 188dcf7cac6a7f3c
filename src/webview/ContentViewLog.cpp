#include "webview/ContentViewLog.h"

#include "platform/core/Bundle.h"

const platform::Logger& contentViewLog() {
    static const platform::Logger logger(platform::Bundle::main()->bundleIdentifier(), "ContentView");
    return logger;
}
