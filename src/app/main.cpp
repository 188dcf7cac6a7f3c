#include "app/OmbrixCandidate.h"
#include "platform/dbus/UPowerPowerSources.h"
#include "platform/randr/RandRDisplaySystem.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/glib/GLibSignalHandling.h"
#include "platform/gtk/GtkApplicationHost.h"

// The process entry: no arguments, no environment of its own. The application runs on
// the GLib main loop until it terminates.
int main() {
    platform::GLibEventLoop mainLoop;
    platform::setMainEventLoop(&mainLoop);
    platform::GLibSignalHandling signalHandling;
    platform::setSignalHandling(&signalHandling);
    // Device services are asked asynchronously from here on; nothing waits for them.
    platform::UPowerPowerSources powerSources;
    platform::setPowerSources(&powerSources);
    platform::RandRDisplaySystem displays;
    platform::setDisplaySystem(&displays);
    OmbrixCandidate application;
    return platform::runGtkApplication(application.appDelegate(), application.body());
}
