/*
 * Gives the application one logger for the whole process, made on first use and never freed.
 */
#include "app/AppLogger.h"

#include "platform/core/Bundle.h"

const platform::Logger& appLogger() {
    // Never destroyed: see Log.h.
    static const auto* logger = new platform::Logger(platform::Bundle::main()->bundleIdentifier(), "OmbrixCandidate");
    return *logger;
}
