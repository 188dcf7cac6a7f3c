#pragma once

#include <functional>

struct _XDisplay;  // Xlib's connection

namespace platform {

// The loss of the connection to the X display (the display server ending, the session
// logging out). Xlib treats it as fatal and GDK's own handler ends the process at once
// with status 1; this one runs the handler on the main thread instead and then ends the
// process with status 0, so the application's clean-up runs on this way out too. When
// the loss comes while the clean-up runs (platform::ExitCleanUpScope), the failed call
// returns with nothing, the clean-up goes on with its remaining steps, and the handler
// runs once the clean-up is over. Either way the process ends without unwinding.
// Install after GDK has opened the display; main thread only.
void setX11DisplayLossHandler(std::function<void()> handler);

// A connection of the application's own besides GDK's (the keyboard's, the displays'):
// once the display is lost, calls on it return with nothing, like calls on GDK's, instead
// of ending the process in the middle of the clean-up.
void survivesDisplayLoss(::_XDisplay* connection);

}  // namespace platform
