#include "app/AppDelegate.h"

#include "platform/core/Application.h"

#include <csignal>

void AppDelegate::installTerminationSignalHandlers() {
    auto& signals = platform::signalHandling();
    for (int signal : {SIGINT, SIGTERM}) {
        // Ignored before its source runs, so the default action never ends the process
        // while the handlers are installed.
        signals.setDisposition(signal, platform::SignalDisposition::ignore);
        terminationSignalSources_.push_back(signals.makeSource(signal, [weak = weakSelf()] {
            if (auto self = weak.lock()) self->terminateFromSignal();
        }));
    }
}

void AppDelegate::removeTerminationSignalHandlers() {
    for (auto& source : terminationSignalSources_) source->cancel();
    terminationSignalSources_.clear();
    auto& signals = platform::signalHandling();
    signals.setDisposition(SIGINT, platform::SignalDisposition::byDefault);
    signals.setDisposition(SIGTERM, platform::SignalDisposition::byDefault);
}

void AppDelegate::terminateFromSignal() {
    // Both signals share the flag: only the first one acts.
    if (isTerminatingFromSignal_) return;
    isTerminatingFromSignal_ = true;
    cleanupBeforeExit();
    platform::sharedApplication().terminate();
}
