#pragma once

#include "platform/xkb/XkbInputSources.h"

#include <memory>

namespace platform {

// The keyboard bridge's backends for the application: input sources on the X display's
// XKB, the input-source preference domains as per-user files under
// <config dir>/<bundle identifier>/Preferences, and no input menu to refresh. Installed
// while the object lives. Without an X display nothing is installed and the bridge
// works on in-memory stand-ins, changing nothing of the user's.
class XkbKeyboardPlatform {
public:
    // The installed layouts, read from the XKB registry on a thread of its own: begun
    // early, the keyboard's first use need not wait for them.
    using InstalledSources = XkbInputSources::InstalledSources;
    static InstalledSources readInstalledSources();

    explicit XkbKeyboardPlatform(InstalledSources installed = {});
    ~XkbKeyboardPlatform();
    XkbKeyboardPlatform(const XkbKeyboardPlatform&) = delete;
    XkbKeyboardPlatform& operator=(const XkbKeyboardPlatform&) = delete;

    struct Parts;

private:
    std::unique_ptr<Parts> parts_;
};

}  // namespace platform
