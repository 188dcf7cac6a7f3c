#include "app/AppLogger.h"

#include "platform/core/Bundle.h"

const platform::Logger& appLogger() {
    static const platform::Logger logger(platform::Bundle::main()->bundleIdentifier(), "OmbrixCandidate");
    return logger;
}
