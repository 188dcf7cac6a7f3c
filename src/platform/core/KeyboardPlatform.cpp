/*
 * Hands out the installed keyboard backends or, when none is installed, a fallback made once from
 * in-memory input sources, in-memory preference domains, suites over those domains and a
 * NoInputMenu.
 */
#include "platform/core/KeyboardPlatform.h"

#include <atomic>

namespace platform {

namespace {

const KeyboardPlatform& standIn() {
    static InMemoryInputSources sources;
    static InMemoryPreferenceDomains preferences;
    static UserDefaultsSuites suites(preferences);
    static NoInputMenu menu;
    static const KeyboardPlatform platform{&sources, &preferences, &suites, &menu};
    return platform;
}

std::atomic<const KeyboardPlatform*> installed{nullptr};

}  // namespace

void setKeyboardPlatform(const KeyboardPlatform* platform) { installed.store(platform); }

const KeyboardPlatform& keyboardPlatform() {
    const auto* platform = installed.load();
    // The fallback's statics are built on the first call that finds nothing installed.
    return platform != nullptr ? *platform : standIn();
}

}  // namespace platform
