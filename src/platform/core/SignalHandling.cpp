#include "platform/core/SignalHandling.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
std::atomic<SignalHandling*> installedSignalHandling{nullptr};
}

void setSignalHandling(SignalHandling* signalHandling) { installedSignalHandling.store(signalHandling); }

SignalHandling& signalHandling() {
    SignalHandling* handling = installedSignalHandling.load();
    if (handling == nullptr) {
        std::fputs("fatal: no signal handling installed\n", stderr);
        std::abort();
    }
    return *handling;
}

}  // namespace platform
