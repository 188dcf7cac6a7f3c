#include "app/OmbrixCandidate.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/linux/LinuxBackends.h"
#include "session/EncryptionKeyManager.h"

// The process entry: no arguments, no environment of its own. The application runs on
// the GLib main loop until it terminates.
int main() {
    // Generating the session key takes longer than anything else at start: it runs on a
    // worker from the first moment, and the delegate takes it when it makes the key manager.
    // Made first, it goes last: its worker has ended before OpenSSL cleans up at exit.
    const auto keyGeneration = EncryptionKeyManager::startGeneratingKeyPair();
    // The backends open the display meanwhile.
    platform::LinuxBackends backends({.kioskWindowTitle = primaryWindowTitle});
    OmbrixCandidate application;
    return platform::runGtkApplication(application.appDelegate(), application.body());
}
