#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace platform::webkit {

// The menu actions that go to the focused content ("copy:", "pasteAsPlainText:", ...)
// as WebKit editing commands, and whether the web view can perform them now.
std::optional<std::string> editingCommandForAction(const std::string& action);
bool canPerformEditingAction(WebKitWebView* webView, const std::string& action);

}  // namespace platform::webkit
