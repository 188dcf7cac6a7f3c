/*
 * Builds menu items and lets a menu refresh their enabled states from a validator.
 */
#include "platform/core/Menu.h"

namespace platform {

MenuItem::MenuItem(std::string title, std::string action, std::string keyEquivalent)
    : title_(std::move(title)), action_(std::move(action)), keyEquivalent_(std::move(keyEquivalent)) {}

MenuItem MenuItem::separatorItem() {
    MenuItem item;
    item.separator_ = true;
    return item;
}

bool MenuItem::hasTarget(const MenuTarget* target) const {
    auto current = target_.lock();
    // A destroyed target never matches, even when the pointer given equals its old address.
    return current && current.get() == target;
}

void Menu::update(const std::function<bool(const MenuItem&)>& validate) {
    // With automatic enabling off, items keep the states set by hand.
    if (!autoenablesItems_) return;
    for (auto& item : items_) {
        if (!item.isSeparatorItem()) item.setEnabled(validate(item));
    }
}

}  // namespace platform
