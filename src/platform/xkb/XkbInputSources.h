#pragma once

#include "platform/core/InputSources.h"
#include "platform/core/PreferenceDomains.h"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// An XKB layout by its xkeyboard-config names: "fi", or "us" with the variant "mac".
struct XkbLayout {
    std::string layout;
    std::string variant;
    bool operator==(const XkbLayout&) const = default;
};

// Keyboard input sources on the X keyboard extension (XKB) of the X display.
//  - Installed sources: the layouts and variants that xkeyboard-config registers
//    (libxkbregistry). The system's standard ids stand for the closest XKB layouts
//    (sourceForLayout); every other layout is "xkb:<layout>" or "xkb:<layout>(<variant>)".
//    The maker's layouts are installed where XKB layouts of their names are registered.
//  - Enabled sources: the entries with an "InputSourceID" in the user's input-source
//    preferences ("com.apple.HIToolbox", any host, "AppleEnabledInputSources"); while
//    that list does not exist, the layouts of the keymap in force.
//  - Selecting: the layout goes in force on the display. A layout of the keymap in force
//    becomes its active group; a layout of the user's saved keymap brings that keymap
//    back with the layout's group; any other layout gets a keymap of its own (the rules,
//    model and options stay). The keymap's rules names (_XKB_RULES_NAMES, what
//    "setxkbmap -query" shows) are updated with it.
//  - The user's set-up: the keymap's rules names (rules, model, layouts, variants,
//    options) and its active group, saved whole and put back exactly.
//  - Current source: the layout of the active group in the keymap's rules names.
//  - The notification follows XKB's state and new-keyboard events and the rules names,
//    however the change was made; observers run when the current source changed.
// The header shows no X11 type.
class XkbInputSources final : public InputSources {
public:
    // The installed sources: the layouts of the XKB registry, which libxml2 parses whole.
    // Read on a thread of its own, so that it can start long before the first use.
    using InstalledSources = std::future<std::vector<InputSource>>;
    static InstalledSources readInstalledSources(std::string layoutBundlePrefix);

    // Connects to the display named by $DISPLAY. Nothing when there is no display or it
    // has no XKB. The preferences must outlive the backend. Without installed sources
    // already on their way, their reading starts now.
    static std::unique_ptr<XkbInputSources> open(PreferenceDomains& preferences, std::string layoutBundlePrefix,
                                                 InstalledSources installed = {});
    ~XkbInputSources() override;

    // The input source that stands for an XKB layout, and back.
    static InputSource sourceForLayout(const XkbLayout& layout, const std::string& layoutBundlePrefix);
    static std::optional<XkbLayout> layoutForSourceID(const std::string& id, const std::string& layoutBundlePrefix);

    std::optional<std::vector<InputSource>> installedSources(InputSourceProperty property,
                                                             const std::string& value) override;
    std::optional<std::vector<InputSource>> enabledKeyboardSources() override;
    std::optional<InputSource> currentKeyboardSource() override;
    InputSourceStatus select(const InputSource& source) override;
    InputSourceStatus enable(const InputSource& source) override;
    InputSourceStatus disable(const InputSource& source) override;
    void saveUsersSetup() override;
    std::optional<InputSourceStatus> restoreUsersSetup() override;
    ObserverToken addSelectedSourceObserver(std::function<void()> observer) override;
    void removeSelectedSourceObserver(ObserverToken token) override;

    // Tests only: runs between the two reads that take the keymap in force (its rules
    // names, then the keyboard's state), where another client's change lands amid replies.
    void setBetweenKeymapReadsForTesting(std::function<void()> hook);

    struct Impl;

private:
    explicit XkbInputSources(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
