#pragma once

#include "platform/core/Application.h"

namespace platform {

// Runs the application on GTK: installs the GTK window system and the application,
// makes the scene's window (titled, never restored, no menus, so no Quit and no New
// command) with the scene's content filling it, calls the delegate's launch callback,
// and runs the main loop until the application terminates. Returns the process exit
// status: 0 after terminate(), 1 when no display can be opened.
int runGtkApplication(ApplicationDelegate& delegate, const WindowScene& scene);

}  // namespace platform
