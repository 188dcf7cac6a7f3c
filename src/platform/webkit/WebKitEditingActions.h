#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::webkit {

// The menu actions that go to the focused content ("copy:", "pasteAsPlainText:", ...)
// as WebKit editing commands.
std::optional<std::string> editingCommandForAction(const std::string& action);

// What the focused content can perform, as the web process's editor answers it for each
// editing command: the validation a menu of the platform web view gets. WebKit answers
// asynchronously, so a menu is validated in two steps: ask (validate), then read
// (canPerform) once the answers are in.
class EditingActionValidator {
public:
    explicit EditingActionValidator(WebKitWebView* webView);

    // Asks about every editing command; then runs once all answers of the latest
    // question are in.
    void validate(std::function<void()> then);
    // The latest complete answer; false before any.
    bool canPerform(const std::string& action) const;

    struct State;

private:
    WebKitWebView* webView_;
    std::shared_ptr<State> state_;
};

}  // namespace platform::webkit
