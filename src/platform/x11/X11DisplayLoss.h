#pragma once

#include <functional>

namespace platform {

// The loss of the connection to the X display (the display server ending, the session
// logging out). Xlib treats it as fatal and GDK's own handler ends the process at once
// with status 1; this one runs the handler on the main thread instead and then ends the
// process with status 0, so the application's clean-up runs on this way out too.
// Install after GDK has opened the display; main thread only.
void setX11DisplayLossHandler(std::function<void()> handler);

}  // namespace platform
