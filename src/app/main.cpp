#include "app/OmbrixCandidate.h"
#include "session/EncryptionKeyManager.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/glib/GLibSignalHandling.h"
#include "platform/gtk/GtkApplicationHost.h"

// The process entry: no arguments, no environment of its own. The application runs on
// the GLib main loop until it terminates.
int main() {
    // Generating the session key takes longer than anything else at start: it runs on a
    // worker from the first moment, and the delegate takes it when it makes the key manager.
    EncryptionKeyManager::startGeneratingKeyPair();
    platform::GLibEventLoop mainLoop;
    platform::setMainEventLoop(&mainLoop);
    platform::GLibSignalHandling signalHandling;
    platform::setSignalHandling(&signalHandling);
    OmbrixCandidate application;
    return platform::runGtkApplication(application.appDelegate(), application.body());
}
