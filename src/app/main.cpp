#include "app/OmbrixCandidate.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/glib/GLibSignalHandling.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/xkb/XkbKeyboardPlatform.h"

// The process entry: no arguments, no environment of its own. The application runs on
// the GLib main loop until it terminates.
int main() {
    platform::GLibEventLoop mainLoop;
    platform::setMainEventLoop(&mainLoop);
    platform::GLibSignalHandling signalHandling;
    platform::setSignalHandling(&signalHandling);
    platform::XkbKeyboardPlatform keyboard;
    OmbrixCandidate application;
    return platform::runGtkApplication(application.appDelegate(), application.body());
}
