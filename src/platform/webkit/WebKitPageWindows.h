#pragma once

#include <webkit2/webkit2.h>

namespace platform::webkit {

// What the kiosk view refuses to open of its own, as a web view without a UI delegate:
// script dialogs, printing, file choosers and login dialogs show nothing.
void openNoWindowsOfItsOwn(WebKitWebView* view);
// The Mac web view's default: no element full screen.
void allowNoElementFullScreen(WebKitWebView* view);

}  // namespace platform::webkit
