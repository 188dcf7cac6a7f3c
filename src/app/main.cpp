#include "app/OmbrixCandidate.h"
#include "session/EncryptionKeyManager.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/glib/GLibSignalHandling.h"
#include "platform/gtk/GtkApplicationHost.h"

#include <gtk/gtk.h>

// The process entry: no arguments, no environment of its own. The application runs on
// the GLib main loop until it terminates.
int main() {
    // Generating the session key takes longer than anything else at start: it runs on a
    // worker from the first moment, and the delegate takes it when it makes the key manager.
    EncryptionKeyManager::startGeneratingKeyPair();
    // The display connection is the application's, not the structure's: opening it now
    // lets it overlap the key's generation. A display that cannot be opened is reported
    // where the application starts running.
    gtk_init_check(nullptr, nullptr);
    platform::GLibEventLoop mainLoop;
    platform::setMainEventLoop(&mainLoop);
    platform::GLibSignalHandling signalHandling;
    platform::setSignalHandling(&signalHandling);
    OmbrixCandidate application;
    return platform::runGtkApplication(application.appDelegate(), application.body());
}
