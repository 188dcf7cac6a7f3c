#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// An object that performs menu actions sent to it by name ("reloadFromContextMenu:").
class MenuTarget {
public:
    virtual ~MenuTarget() = default;
    virtual void performMenuAction(const std::string& action) = 0;
};

// One entry of a menu: a separator, or a titled item whose action (a name such as
// "copy:") goes to its target, or to the first responder when it has none.
class MenuItem {
public:
    MenuItem(std::string title, std::string action, std::string keyEquivalent);
    static MenuItem separatorItem();

    const std::string& title() const { return title_; }
    const std::string& action() const { return action_; }
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    bool isSeparatorItem() const { return separator_; }

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

    std::shared_ptr<MenuTarget> target() const { return target_.lock(); }
    // Held weakly, like any menu target.
    void setTarget(const std::weak_ptr<MenuTarget>& target) { target_ = target; }
    bool hasTarget(const MenuTarget* target) const;

private:
    MenuItem() = default;
    std::string title_;
    std::string action_;
    std::string keyEquivalent_;
    bool separator_ = false;
    bool enabled_ = true;
    std::weak_ptr<MenuTarget> target_;
};

// A menu as a value: its items in order and two switches that the platform honours
// when it shows it.
class Menu {
public:
    // Whether update() validates the items (on by default).
    bool autoenablesItems() const { return autoenablesItems_; }
    void setAutoenablesItems(bool value) { autoenablesItems_ = value; }
    // Whether the platform may add entries of its own (services, plug-ins) when showing it.
    bool allowsContextMenuPlugIns() const { return allowsContextMenuPlugIns_; }
    void setAllowsContextMenuPlugIns(bool value) { allowsContextMenuPlugIns_ = value; }

    void addItem(MenuItem item) { items_.push_back(std::move(item)); }
    const std::vector<MenuItem>& itemArray() const { return items_; }
    void setItemArray(std::vector<MenuItem> items) { items_ = std::move(items); }

    // With automatic enabling on, sets every titled item's enabled state to what the
    // validator says (the platform's responder chain); separators stay as they are.
    void update(const std::function<bool(const MenuItem&)>& validate);

private:
    bool autoenablesItems_ = true;
    bool allowsContextMenuPlugIns_ = true;
    std::vector<MenuItem> items_;
};

}  // namespace platform
