#include "platform/webkit/WebKitEditingActions.h"

#include <functional>
#include <map>

namespace platform::webkit {

namespace {

struct EditingAction {
    const char* command;
    // Asked of the editor state; absent means always possible.
    gboolean (*available)(WebKitEditorState*);
};

const std::map<std::string, EditingAction>& editingActions() {
    static const std::map<std::string, EditingAction> actions{
        {"undo:", {WEBKIT_EDITING_COMMAND_UNDO, webkit_editor_state_is_undo_available}},
        {"redo:", {WEBKIT_EDITING_COMMAND_REDO, webkit_editor_state_is_redo_available}},
        {"cut:", {WEBKIT_EDITING_COMMAND_CUT, webkit_editor_state_is_cut_available}},
        {"copy:", {WEBKIT_EDITING_COMMAND_COPY, webkit_editor_state_is_copy_available}},
        {"paste:", {WEBKIT_EDITING_COMMAND_PASTE, webkit_editor_state_is_paste_available}},
        {"pasteAndMatchStyle:", {"PasteAndMatchStyle", webkit_editor_state_is_paste_available}},
        {"pasteAsPlainText:", {WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT, webkit_editor_state_is_paste_available}},
        // Select All is always possible, as in any web view.
        {"selectAll:", {WEBKIT_EDITING_COMMAND_SELECT_ALL, nullptr}},
    };
    return actions;
}

}  // namespace

std::optional<std::string> editingCommandForAction(const std::string& action) {
    auto found = editingActions().find(action);
    if (found == editingActions().end()) return std::nullopt;
    return std::string(found->second.command);
}

bool canPerformEditingAction(WebKitWebView* webView, const std::string& action) {
    auto found = editingActions().find(action);
    if (found == editingActions().end()) return false;
    if (!found->second.available) return true;
    WebKitEditorState* state = webkit_web_view_get_editor_state(webView);
    return state && found->second.available(state);
}

}  // namespace platform::webkit
