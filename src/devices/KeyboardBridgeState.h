#pragma once

#include "devices/KeyboardBridge.h"
#include "platform/core/InputSources.h"
#include "platform/core/KeyboardPlatform.h"
#include "platform/core/Log.h"

#include <functional>

// What the keyboard bridge's two halves (layouts, set-up and restore) share.
namespace KeyboardBridge::detail {

struct State {
    std::optional<std::string> activeLayoutID;
    bool isSelectingInputSource = false;
    bool preferencesModified = false;
    std::optional<platform::InputSources::ObserverToken> selectionObserver;
    std::optional<std::string> savedInputSourceID;
    std::set<std::string> previouslyEnabledSourceIDs;
    std::vector<std::string> sourcesEnabledByBridge;
    std::vector<PreferencesSnapshot> preferenceSnapshots;
};

State& state();
const platform::Logger& logger();
inline platform::InputSources& inputSources() { return *platform::keyboardPlatform().inputSources; }

// The first installed source, enabled or not, whose property equals the value.
std::optional<platform::InputSource> findSource(platform::InputSourceProperty property, const std::string& value);

// Runs the work on the main thread: at once when called there, otherwise queued there
// while the caller waits for it to finish.
void runOnMainAndWait(const std::function<void()>& work);

}  // namespace KeyboardBridge::detail
