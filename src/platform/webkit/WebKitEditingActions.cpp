/*
 * Maps menu action names to WebKit editing commands and asks the web view asynchronously which of
 * them can run. validate starts a new generation, clears partial answers and sends one query per
 * command. Each answer is recorded only while its generation is current. When answers for all
 * eight commands are in, they become the published set and every waiting callback runs. Answers
 * hold the state weakly, so answers arriving after the validator is gone are dropped.
 */
#include "platform/webkit/WebKitEditingActions.h"

#include <array>
#include <utility>

namespace platform::webkit {

namespace {

// Menu action and the editing command it runs.
constexpr std::array<std::pair<const char*, const char*>, 8> editingActions{{
    {"undo:", WEBKIT_EDITING_COMMAND_UNDO},
    {"redo:", WEBKIT_EDITING_COMMAND_REDO},
    {"cut:", WEBKIT_EDITING_COMMAND_CUT},
    {"copy:", WEBKIT_EDITING_COMMAND_COPY},
    {"paste:", WEBKIT_EDITING_COMMAND_PASTE},
    {"pasteAndMatchStyle:", "PasteAndMatchStyle"},
    {"pasteAsPlainText:", WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT},
    {"selectAll:", WEBKIT_EDITING_COMMAND_SELECT_ALL},
}};

}  // namespace

struct EditingActionValidator::State {
    std::map<std::string, bool> answered;     // the latest complete answer
    std::map<std::string, bool> collecting;  // answers of the latest question so far
    // Incremented by each validate; answers carry the value they were asked under.
    unsigned generation = 0;
    // Every callback passed to validate since the last complete answer, including callbacks of
    // questions that were later superseded.
    std::vector<std::function<void()>> waiting;
};

namespace {

struct PendingAnswer {
    std::weak_ptr<EditingActionValidator::State> state;
    unsigned generation;
    std::string action;
};

void answered(GObject* source, GAsyncResult* result, gpointer data) {
    // Frees the PendingAnswer on every return path.
    std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
    // Errors are discarded; a failed query counts as not possible.
    const bool possible = webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    auto state = pending->state.lock();
    // Answers to an older question are dropped: a newer one is on its way.
    if (!state || state->generation != pending->generation) return;
    state->collecting[pending->action] = possible;
    // Counts distinct actions, so publishing happens after the eighth answer of the current
    // generation.
    if (state->collecting.size() < editingActions.size()) return;
    state->answered = std::move(state->collecting);
    state->collecting.clear();
    // Taken out before running, so a callback that calls validate again queues onto a fresh list.
    auto waiting = std::exchange(state->waiting, {});
    for (auto& then : waiting) then();
}

}  // namespace

std::optional<std::string> editingCommandForAction(const std::string& action) {
    for (const auto& [name, command] : editingActions) {
        if (action == name) return std::string(command);
    }
    return std::nullopt;
}

EditingActionValidator::EditingActionValidator(WebKitWebView* webView)
    : webView_(webView), state_(std::make_shared<State>()) {}

void EditingActionValidator::validate(std::function<void()> then) {
    state_->waiting.push_back(std::move(then));
    const unsigned generation = ++state_->generation;
    state_->collecting.clear();
    for (const auto& [action, command] : editingActions) {
        webkit_web_view_can_execute_editing_command(webView_, command, nullptr, answered,
                                                    new PendingAnswer{state_, generation, action});
    }
}

bool EditingActionValidator::canPerform(const std::string& action) const {
    auto found = state_->answered.find(action);
    // Unknown actions and actions without an answer yet are false.
    return found != state_->answered.end() && found->second;
}

}  // namespace platform::webkit
