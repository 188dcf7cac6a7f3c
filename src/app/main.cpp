#include "app/OmbrixCandidate.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/linux/LinuxBackends.h"

// The process entry: no arguments, no environment of its own. The application runs on
// the GLib main loop until it terminates.
int main() {
    platform::LinuxBackends backends({.kioskWindowTitle = primaryWindowTitle});
    OmbrixCandidate application;
    return platform::runGtkApplication(application.appDelegate(), application.body());
}
