#include "webview/KioskWKWebView.h"

#include <algorithm>

namespace {

using platform::ModifierFlags;
namespace Flag = platform::ModifierFlag;

constexpr const char* reloadAction = "reloadFromContextMenu:";

ModifierFlags deviceIndependent(ModifierFlags flags) { return flags & Flag::deviceIndependentMask; }

// Exactly Command: no Shift, Option, Control, Caps Lock, keypad, function or other flag.
bool isCommandAlone(ModifierFlags flags) { return deviceIndependent(flags) == Flag::command; }

bool isCommandWithOptionalShift(ModifierFlags flags) {
    return (deviceIndependent(flags) | Flag::shift) == (Flag::command | Flag::shift);
}

// The text the key produced, compared whole; a key without text matches nothing.
bool produced(const platform::KeyEvent& event, const char* text) {
    return event.characters && *event.characters == text;
}

}  // namespace

std::shared_ptr<KioskWKWebView> KioskWKWebView::create(platform::WebViewBackend& backend,
                                                       std::shared_ptr<platform::WebViewConfiguration> configuration) {
    auto view = std::shared_ptr<KioskWKWebView>(new KioskWKWebView(backend.makeWebView(std::move(configuration))));
    view->webView_->setEventHandler(view);
    return view;
}

bool KioskWKWebView::performKeyEquivalent(const platform::KeyEvent& event) {
    const ModifierFlags flags = event.modifierFlags;
    if (produced(event, "0") && isCommandAlone(flags)) {
        applyZoomStep(defaultZoomStepIndex);
        return true;
    }
    if (produced(event, "+") && isCommandWithOptionalShift(flags)) {
        // At the top of the ladder the key is still consumed and the same zoom set again.
        applyZoomStep(std::min(currentZoomStepIndex_ + 1, static_cast<int>(zoomSteps.size()) - 1));
        return true;
    }
    if (produced(event, "-") && isCommandAlone(flags)) {
        applyZoomStep(std::max(currentZoomStepIndex_ - 1, 0));
        return true;
    }
    if (produced(event, "r") && isCommandAlone(flags)) {
        webView_->reload();
        return true;
    }
    return false;
}

void KioskWKWebView::applyZoomStep(int index) {
    currentZoomStepIndex_ = index;
    webView_->setPageZoom(static_cast<double>(zoomSteps[static_cast<std::size_t>(index)]) / 100.0);
}

platform::Menu KioskWKWebView::menuForEvent(const platform::MouseEvent&) { return buildContextMenu(); }

bool KioskWKWebView::rightMouseDown(const platform::MouseEvent& event) {
    popUpContextMenu(event);
    return true;
}

bool KioskWKWebView::mouseDown(const platform::MouseEvent& event) {
    if ((event.modifierFlags & Flag::control) == 0) return false;
    popUpContextMenu(event);
    return true;
}

void KioskWKWebView::popUpContextMenu(const platform::MouseEvent& event) {
    // The menu is built once the platform has said what the focused content can do now.
    webView_->validateActions([weak = weak_from_this(), event] {
        if (auto self = weak.lock()) self->webView_->popUpContextMenu(self->buildContextMenu(), event);
    });
}

void KioskWKWebView::reloadFromContextMenu() { webView_->reload(); }

void KioskWKWebView::performMenuAction(const std::string& action) {
    if (action == reloadAction) reloadFromContextMenu();
}

platform::Menu KioskWKWebView::buildContextMenu() {
    platform::Menu menu;
    menu.setAutoenablesItems(true);
    // No services or plug-in entries.
    menu.setAllowsContextMenuPlugIns(false);

    appendSeparatorIfNeeded(menu);
    menu.addItem(platform::MenuItem("Undo", "undo:", ""));
    menu.addItem(platform::MenuItem("Redo", "redo:", ""));
    appendSeparatorIfNeeded(menu);
    menu.addItem(platform::MenuItem("Cut", "cut:", ""));
    menu.addItem(platform::MenuItem("Copy", "copy:", ""));
    menu.addItem(platform::MenuItem("Paste", "paste:", ""));
    menu.addItem(platform::MenuItem("Paste and Match Style", "pasteAndMatchStyle:", ""));
    menu.addItem(platform::MenuItem("Paste as Plain Text", "pasteAsPlainText:", ""));
    menu.addItem(platform::MenuItem("Select All", "selectAll:", ""));
    appendSeparatorIfNeeded(menu);
    platform::MenuItem reload("Reload", reloadAction, "");
    reload.setTarget(weak_from_this());
    menu.addItem(std::move(reload));

    // Items without a target go to the focused content: they are enabled only when it
    // can perform them now. This view performs its own action.
    menu.update([this](const platform::MenuItem& item) {
        return item.hasTarget(this) || (!item.target() && webView_->canPerformAction(item.action()));
    });

    // What nothing can perform is left out, not shown disabled; "Reload" always stays.
    std::vector<platform::MenuItem> kept;
    for (const auto& item : menu.itemArray()) {
        if (item.isSeparatorItem() || item.isEnabled() || item.hasTarget(this)) kept.push_back(item);
    }
    menu.setItemArray(std::move(kept));
    collapseSeparators(menu);
    return menu;
}

void KioskWKWebView::appendSeparatorIfNeeded(platform::Menu& menu) {
    const auto& items = menu.itemArray();
    if (items.empty() || items.back().isSeparatorItem()) return;
    menu.addItem(platform::MenuItem::separatorItem());
}

void KioskWKWebView::collapseSeparators(platform::Menu& menu) {
    std::vector<platform::MenuItem> collapsed;
    for (const auto& item : menu.itemArray()) {
        if (item.isSeparatorItem() && (collapsed.empty() || collapsed.back().isSeparatorItem())) continue;
        collapsed.push_back(item);
    }
    if (!collapsed.empty() && collapsed.back().isSeparatorItem()) collapsed.pop_back();
    menu.setItemArray(std::move(collapsed));
}
