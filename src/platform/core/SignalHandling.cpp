/*
 * Holds the process's one SignalHandling in an Installed holder named "signal handling":
 * setSignalHandling puts it there, signalHandling hands it out.
 */
#include "platform/core/SignalHandling.h"

#include "platform/core/Installed.h"

namespace platform {

namespace {
Installed<SignalHandling> installedSignalHandling("signal handling");
}

void setSignalHandling(SignalHandling* signalHandling) { installedSignalHandling.set(signalHandling); }

SignalHandling& signalHandling() { return installedSignalHandling.get(); }

}  // namespace platform
