#pragma once

#include "bridge/JsonValue.h"
#include "bridge/KioskBridge.h"
#include "platform/core/Async.h"
#include "platform/core/PreferenceDomains.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The keyboard device bridge. While the exam runs it keeps the candidate's keyboard on
// a fixed table of allowed layouts: it tells the page which of them are installed and
// which one is active, selects the one the page asks for and reverts a selection made
// elsewhere. At attach it sets up the user's input sources for the exam (registers the
// maker's layouts, enables the standard ones, selects the first); at detach it puts the
// user's own set-up back. All state is process-wide and main-thread only.
namespace KeyboardBridge {

// One allowed layout.
struct Layout {
    std::vector<std::string> ids;  // input-source ids of the layout; the first is its public id
    std::map<std::string, std::string> displayNames;  // keyed by "fi-FI", "sv-FI", "en-FI"
    bool isCustom = false;
    std::optional<std::string> bundleID;
    std::optional<std::int64_t> keyboardLayoutID;
    std::optional<std::string> keyboardLayoutName;
};

// The saved values of some keys of one preference domain for one host.
struct PreferencesSnapshot {
    std::string domain;
    platform::PreferencesHost host = platform::PreferencesHost::any;
    std::map<std::string, nlohmann::json> valuesByKey;
    std::set<std::string> missingKeys;
    // Keys of a domain that could not be read: neither a value nor its absence is known.
    std::set<std::string> uncapturedKeys;

    static PreferencesSnapshot capture(const std::string& domain, platform::PreferencesHost host,
                                       const std::vector<std::string>& keys);
    // Writes the snapshot back: captured values set, keys that had none removed, and the
    // keys not captured left as the domain holds them now (this run's changes to them
    // dropped).
    static void restore(const PreferencesSnapshot& snapshot);

    bool operator==(const PreferencesSnapshot&) const = default;
};

// The maker's reverse-domain prefix of its layout bundles, ending in a point.
const std::string& layoutBundlePrefix();
// The twelve allowed layouts, in their fixed order.
const std::vector<Layout>& allowedLayouts();

// Entry points.
void attach(const std::shared_ptr<KioskBridge>& bridge);
void detach();

// Page messages.
void handleGetKeyboardLayouts(platform::Completion<JsonValue> answer);
void handleActiveKeyboardLayoutChanged(const KioskBridge::Values& values, const std::shared_ptr<KioskBridge>& bridge);

// Layouts and the active layout.
std::optional<std::string> currentInputSourceID();
std::string canonicalLayoutID(const std::string& id);
bool isLayoutAvailable(const Layout& layout);
bool setActiveLayout(const std::string& id);
std::optional<std::string> enforceActiveLayout(const std::optional<std::string>& currentID);
void activateLayout(const std::string& id, const std::shared_ptr<KioskBridge>& bridge);
void selectedInputSourceDidChange(const std::shared_ptr<KioskBridge>& bridge);
JsonValue availableLayouts();
JsonValue layoutObject(const Layout& layout, const std::optional<std::string>& activeID);

// Set-up and restore of the user's input sources.
void install(const std::shared_ptr<KioskBridge>& bridge);
void restore();
void resetState();
std::vector<PreferencesSnapshot> captureSnapshots();
bool registerCustomLayouts();
void enableStandardLayouts();
void applyInitialLayout();
void refreshInputSourceMenu();
std::set<std::string> enabledKeyboardSourceIDs();

// The module state, for reading.
const std::optional<std::string>& activeLayoutID();
bool isSelectingInputSource();
bool preferencesModified();
bool hasSelectionObserver();
const std::optional<std::string>& savedInputSourceID();
const std::set<std::string>& previouslyEnabledSourceIDs();
const std::vector<std::string>& sourcesEnabledByBridge();
const std::vector<PreferencesSnapshot>& preferenceSnapshots();

}  // namespace KeyboardBridge
