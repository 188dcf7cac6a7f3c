#include "app/OmbrixCandidate.h"
#include "platform/core/Bundle.h"
#include "platform/glib/GLibBundleModules.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/linux/LinuxBackends.h"
#include "session/EncryptionKeyManager.h"

// The process entry: no arguments; the environment only gains the bundle's GIO modules.
// The application runs on the GLib main loop until it terminates.
int main() {
    // Before any thread: WebKit's processes load the bundle's GIO module, which keeps them
    // running when the system bus daemon restarts.
    platform::addBundleGioModulesToEnvironment(platform::Bundle::main()->root());
    // Generating the session key takes longer than anything else at start: it runs on a
    // worker from the first moment, and the delegate takes it when it makes the key manager.
    // Made first, it goes last: a generation still running then is stopped, and its worker
    // has ended before OpenSSL cleans up at exit.
    const auto keyGeneration = EncryptionKeyManager::startGeneratingKeyPair();
    // The backends open the display meanwhile.
    platform::LinuxBackends backends({.kioskWindowTitle = primaryWindowTitle});
    OmbrixCandidate application;
    return platform::runGtkApplication(application.appDelegate(), application.body());
}
