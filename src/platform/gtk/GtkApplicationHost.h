#pragma once

#include "platform/core/Application.h"

namespace platform {

// Runs the application on GTK: makes the scene's window (titled, never restored, no
// menus), calls the delegate's launch callback, and runs the GLib main loop until the
// application terminates. Returns the process exit status.
int runGtkApplication(ApplicationDelegate& delegate, const WindowScene& scene);

}  // namespace platform
