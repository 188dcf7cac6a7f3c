/*
 * Counts process ends in a row and allows a reload only up to the limit.
 */
#include "platform/core/ContentProcessRecovery.h"

namespace platform {

bool ContentProcessRecovery::shouldReloadAfterProcessEnd(Clock::time_point now) {
    // Example: with no stable load between them, ends one to three reload and the fourth does not.
    if (finishedSinceEnd_ && now - *finishedSinceEnd_ >= stableAfter) endsInARow_ = 0;
    finishedSinceEnd_.reset();
    ++endsInARow_;
    return endsInARow_ <= maximumReloadsInARow;
}

void ContentProcessRecovery::loadFinished(Clock::time_point now) {
    if (!finishedSinceEnd_) finishedSinceEnd_ = now;
}

}  // namespace platform
