#pragma once

#include "platform/core/Application.h"

namespace platform {

// Runs the application on GTK: installs the GTK window system and the application,
// makes the scene's window (titled, never restored, no menus, so no Quit and no New
// command) with the scene's content filling it, calls the delegate's launch callback,
// and runs the main loop until the application terminates. GDK runs on its X11 backend.
// SIGHUP asks the application to terminate; the loss of the display runs the delegate's
// applicationWillTerminate at once and ends the process with status 0. Returns the
// process exit status: 0 after terminate(), 1 when no display can be opened.
int runGtkApplication(ApplicationDelegate& delegate, const WindowScene& scene);

// Opens the display on GDK's X11 backend ahead of runGtkApplication, so that opening it
// overlaps other start-up work. False when it cannot be opened; runGtkApplication then
// reports that.
bool openGtkDisplayEarly();

}  // namespace platform
