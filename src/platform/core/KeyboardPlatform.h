#pragma once

#include "platform/core/InputMenu.h"
#include "platform/core/InputSources.h"
#include "platform/core/PreferenceDomains.h"

namespace platform {

// What the keyboard bridge works with: the input sources, the per-user preference
// domains, the user-defaults suites over them and the input menu.
struct KeyboardPlatform {
    InputSources* inputSources = nullptr;
    PreferenceDomains* preferences = nullptr;
    UserDefaultsSuites* suites = nullptr;
    InputMenu* inputMenu = nullptr;
};

// Installs the backends (main or a test); they must outlive their use. Null restores the
// built-in stand-in: in-memory input sources with nothing installed and in-memory
// preferences, so a process without a keyboard backend changes nothing of the user's.
void setKeyboardPlatform(const KeyboardPlatform* platform);
const KeyboardPlatform& keyboardPlatform();

}  // namespace platform
