#include "app/OmbrixCandidate.h"
#include "platform/core/Bundle.h"
#include "platform/core/Processes.h"
#include "platform/glib/GLibBundleModules.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/linux/LinuxBackends.h"
#include "session/EncryptionKeyManager.h"

#include <optional>

// The process entry: no arguments; the environment only gains the bundle's GIO modules.
// The application runs on the GLib main loop until it terminates.
int main() {
    // The monitoring helper gets the environment as it is now, without what follows.
    platform::recordStartEnvironment();
    // Before any thread: WebKit's processes load the bundle's GIO module, which keeps them
    // running when the system bus daemon restarts.
    platform::addBundleGioModulesToEnvironment(platform::Bundle::main()->root());
    // Generating the session key takes longer than anything else at start: it runs on a
    // worker from the first moment, and the delegate takes it when it makes the key manager.
    auto keyGeneration = std::make_optional(EncryptionKeyManager::startGeneratingKeyPair());
    // The backends open the display meanwhile.
    platform::LinuxBackends backends({.kioskWindowTitle = primaryWindowTitle});
    int status = 0;
    {
        OmbrixCandidate application;
        status = platform::runGtkApplication(application.appDelegate(), application.body());
    }
    // The application may end before the key is done: letting the handle go stops a
    // generation still running and joins its worker while the main loop is still
    // installed, so exit does not wait for the key and no generation still runs when
    // OpenSSL cleans up at exit.
    keyGeneration.reset();
    return status;
}
