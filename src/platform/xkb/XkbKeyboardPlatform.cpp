/*
 * Builds the application's keyboard backends and installs them as the keyboard platform only when
 * the XKB input sources open on a display. Parts keeps them together so that the raw pointers
 * handed to KeyboardPlatform stay valid as long as the object lives; the destructor uninstalls
 * only when the constructor installed.
 */
#include "platform/xkb/XkbKeyboardPlatform.h"

#include "platform/core/KeyboardPlatform.h"
#include "platform/xkb/XkbInputSources.h"

namespace platform {

struct XkbKeyboardPlatform::Parts {
    // Declared first, so it is destroyed last: suites and inputSources take the preferences by
    // reference, and the input sources need them to outlive the backend.
    std::unique_ptr<PreferenceDomains> preferences = makeUserPreferenceDomains(OMBRIX_BUNDLE_IDENTIFIER);
    UserDefaultsSuites suites{*preferences};
    NoInputMenu inputMenu;
    std::unique_ptr<XkbInputSources> inputSources;
    KeyboardPlatform platform;
};

XkbKeyboardPlatform::InstalledSources XkbKeyboardPlatform::readInstalledSources() {
    return XkbInputSources::readInstalledSources(OMBRIX_KEYBOARD_LAYOUT_BUNDLE_PREFIX);
}

XkbKeyboardPlatform::XkbKeyboardPlatform(InstalledSources installed) : parts_(std::make_unique<Parts>()) {
    parts_->inputSources =
        XkbInputSources::open(*parts_->preferences, OMBRIX_KEYBOARD_LAYOUT_BUNDLE_PREFIX, std::move(installed));
    if (!parts_->inputSources) return;
    parts_->platform = KeyboardPlatform{parts_->inputSources.get(), parts_->preferences.get(), &parts_->suites,
                                        &parts_->inputMenu};
    setKeyboardPlatform(&parts_->platform);
}

XkbKeyboardPlatform::~XkbKeyboardPlatform() {
    if (parts_->inputSources) setKeyboardPlatform(nullptr);
}

}  // namespace platform
