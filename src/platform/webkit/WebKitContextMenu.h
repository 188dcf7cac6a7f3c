#pragma once

#include "platform/core/Menu.h"

#include <webkit2/webkit2.h>

namespace platform::webkit {

// Shows the menu as a GtkMenu attached to the web view, at the pointer of the event that
// asked for it (the current event when there is none). Choosing an item sends its action
// to its target, or runs it as an editing command in the web view. The menu is
// destroyed once it closes; a menu still open is replaced.
void popUpContextMenu(WebKitWebView* webView, const Menu& menu, const GdkEvent* trigger);

}  // namespace platform::webkit
