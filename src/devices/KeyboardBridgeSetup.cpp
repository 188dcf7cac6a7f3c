/*
 * Sets up the user's input sources at attach and puts them back at detach. install works in a
 * fixed order: it has the platform save the whole set-up, records the current and enabled sources,
 * snapshots four domain/host key sets before anything changes, appends the custom layout entries,
 * enables the standard layouts, selects the first allowed layout, and only then adds the selection
 * observer. restore selects the saved source, disables the sources the bridge enabled, writes the
 * snapshots back only when preferencesModified is set, and then clears the shared state.
 */
#include "devices/KeyboardBridge.h"

#include "devices/KeyboardBridgeState.h"

namespace KeyboardBridge {

using namespace detail;

namespace {

const char* const hiToolbox = "com.apple.HIToolbox";
const char* const inputSourcesDomain = "com.apple.inputsources";
const char* const enabledInputSourcesKey = "AppleEnabledInputSources";

const std::vector<std::string>& hiToolboxKeys() {
    static const std::vector<std::string> keys{"AppleCurrentKeyboardLayoutInputSourceID", enabledInputSourcesKey,
                                               "AppleInputSourceHistory", "AppleSelectedInputSources"};
    return keys;
}

const std::vector<std::string>& inputSourcesKeys() {
    static const std::vector<std::string> keys{"AppleEnabledThirdPartyInputSources"};
    return keys;
}

platform::PreferenceDomains& preferences() { return *platform::keyboardPlatform().preferences; }

// A match needs a non-empty object whose "KeyboardLayout ID" equals the layout id.
bool registers(const nlohmann::json& entry, std::int64_t layoutID) {
    if (!entry.is_object() || entry.empty() || !entry.contains("KeyboardLayout ID")) return false;
    const auto& value = entry.at("KeyboardLayout ID");
    // The sign check stops the cast from wrapping: -28001 cast to uint64 becomes 2^64 - 28001, so
    // a stored unsigned 18446744073709523615 would otherwise match.
    if (value.is_number_unsigned()) return layoutID >= 0 && value.get<std::uint64_t>() == std::uint64_t(layoutID);
    return value.is_number_integer() && value.get<std::int64_t>() == layoutID;
}

}  // namespace

PreferencesSnapshot PreferencesSnapshot::capture(const std::string& domain, platform::PreferencesHost host,
                                                 const std::vector<std::string>& keys) {
    PreferencesSnapshot snapshot{domain, host, {}, {}, {}};
    // A domain that cannot be read says nothing of its keys: they are not captured, and
    // the restore does not remove them.
    if (!preferences().isReadable(domain, host)) {
        snapshot.uncapturedKeys.insert(keys.begin(), keys.end());
        return snapshot;
    }
    // Each key ends up in exactly one of valuesByKey and missingKeys.
    for (const auto& key : keys) {
        if (auto value = preferences().copyValue(key, domain, host))
            snapshot.valuesByKey.emplace(key, std::move(*value));
        else
            snapshot.missingKeys.insert(key);
    }
    return snapshot;
}

void PreferencesSnapshot::restore(const PreferencesSnapshot& snapshot) {
    // Values are set and absent keys removed in one call. A failed synchronize is only logged.
    std::vector<std::string> keysToRemove(snapshot.missingKeys.begin(), snapshot.missingKeys.end());
    preferences().setMultiple(snapshot.valuesByKey, keysToRemove, snapshot.domain, snapshot.host);
    if (!snapshot.uncapturedKeys.empty())
        preferences().discardChanges({snapshot.uncapturedKeys.begin(), snapshot.uncapturedKeys.end()},
                                     snapshot.domain, snapshot.host);
    if (!preferences().synchronize(snapshot.domain, snapshot.host))
        logger().error("Failed to synchronize preferences for " + snapshot.domain);
}

void install(const std::shared_ptr<KioskBridge>& bridge) {
    auto& shared = state();
    // Where the saved source alone does not bring the user's set-up back (an XKB keymap
    // of several layouts), the platform keeps it whole, taken before anything changes.
    inputSources().saveUsersSetup();
    // Recorded before any change, so restore can select it again.
    shared.savedInputSourceID = currentInputSourceID();
    shared.previouslyEnabledSourceIDs = enabledKeyboardSourceIDs();
    shared.preferenceSnapshots = captureSnapshots();
    // True only when entries were appended; the later steps can also set the flag.
    shared.preferencesModified = registerCustomLayouts();
    enableStandardLayouts();
    applyInitialLayout();
    // Added last, so none of install's own changes reach selectedInputSourceDidChange.
    shared.selectionObserver =
        inputSources().addSelectedSourceObserver([bridge] { selectedInputSourceDidChange(bridge); });
}

std::set<std::string> enabledKeyboardSourceIDs() {
    std::set<std::string> ids;
    // A failed query gives an empty set; sources without an id are skipped.
    if (auto sources = inputSources().enabledKeyboardSources())
        for (const auto& source : *sources)
            if (source.id) ids.insert(*source.id);
    return ids;
}

std::vector<PreferencesSnapshot> captureSnapshots() {
    std::vector<PreferencesSnapshot> snapshots;
    // Two hosts times two domains makes four snapshots, restored in this order.
    for (auto host : {platform::PreferencesHost::any, platform::PreferencesHost::current}) {
        snapshots.push_back(PreferencesSnapshot::capture(hiToolbox, host, hiToolboxKeys()));
        snapshots.push_back(PreferencesSnapshot::capture(inputSourcesDomain, host, inputSourcesKeys()));
    }
    return snapshots;
}

bool registerCustomLayouts() {
    auto suite = platform::keyboardPlatform().suites->open(hiToolbox);
    if (!suite) return false;
    // A stored list keeps all its elements, also those that are not entries; a stored
    // value that is no list at all is replaced (the snapshot brings it back at restore).
    auto entries = nlohmann::json::array();
    // A stored value that is not an array is replaced by a new list.
    if (auto stored = suite->valueForKey(enabledInputSourcesKey); stored && stored->is_array()) entries = *stored;
    bool appended = false;
    for (const auto& layout : allowedLayouts()) {
        if (!layout.isCustom || !layout.keyboardLayoutID || !layout.keyboardLayoutName) continue;
        bool registered = false;
        // An entry that is already present is skipped, so a repeated attach adds no duplicates.
        for (const auto& entry : entries) registered = registered || registers(entry, *layout.keyboardLayoutID);
        if (registered) continue;
        entries.push_back({{"InputSourceKind", "Keyboard Layout"},
                           {"KeyboardLayout ID", *layout.keyboardLayoutID},
                           {"KeyboardLayout Name", *layout.keyboardLayoutName}});
        appended = true;
    }
    if (!appended) return false;
    suite->setValue(enabledInputSourcesKey, entries);
    suite->synchronize();
    return true;
}

void enableStandardLayouts() {
    auto& shared = state();
    for (const auto& layout : allowedLayouts()) {
        if (layout.isCustom) continue;
        for (const auto& id : layout.ids) {
            auto source = findSource(platform::InputSourceProperty::inputSourceID, id);
            if (!source) continue;
            // Measured against the set taken before install, so only sources the bridge newly
            // enabled are disabled at restore.
            bool wasEnabled = shared.previouslyEnabledSourceIDs.contains(id);
            auto status = inputSources().enable(*source);
            if (status != 0) {
                logger().error("TISEnableInputSource failed for " + id + ": " + std::to_string(status));
            } else if (!wasEnabled) {
                shared.sourcesEnabledByBridge.push_back(id);
                shared.preferencesModified = true;
            }
            // Stops at the first installed id of the row, whether enable succeeded or not: with US
            // installed, ABC is left alone.
            break;
        }
    }
}

void applyInitialLayout() {
    const auto& wanted = allowedLayouts().front().ids.front();
    auto current = currentInputSourceID();
    // Any id of the first row counts, and nothing is selected then.
    if (current && canonicalLayoutID(*current) == canonicalLayoutID(wanted)) {
        state().activeLayoutID = current;
        return;
    }
    if (setActiveLayout(wanted))
        state().activeLayoutID = currentInputSourceID().value_or(wanted);
    else
        state().activeLayoutID = currentInputSourceID();
}

void restore() {
    auto& shared = state();
    // Read first; resetState clears it at the end.
    const bool modified = shared.preferencesModified;
    // The set-up the platform kept whole comes back exactly; otherwise the saved source
    // is selected again.
    auto restored = inputSources().restoreUsersSetup();
    if (shared.savedInputSourceID) {
        const auto& id = *shared.savedInputSourceID;
        if (!restored)
            if (auto source = findSource(platform::InputSourceProperty::inputSourceID, id))
                restored = inputSources().select(*source);
        if (restored && *restored != 0)
            logger().error("TISSelectInputSource failed for " + id + ": " + std::to_string(*restored));
    } else if (!modified) {
        resetState();
        return;
    }
    for (const auto& id : shared.sourcesEnabledByBridge) {
        if (auto source = findSource(platform::InputSourceProperty::inputSourceID, id)) {
            auto status = inputSources().disable(*source);
            if (status != 0)
                logger().error("TISDisableInputSource failed for " + id + ": " + std::to_string(status));
        }
    }
    if (modified) {
        for (const auto& snapshot : shared.preferenceSnapshots) PreferencesSnapshot::restore(snapshot);
        // Refreshed after the writes, so the menu shows the restored sources.
        refreshInputSourceMenu();
    }
    resetState();
}

void refreshInputSourceMenu() {
    if (auto error = platform::keyboardPlatform().inputMenu->refresh())
        logger().error("Failed to refresh input source menu: " + error->localizedDescription());
}

void resetState() {
    auto& shared = state();
    shared.sourcesEnabledByBridge.clear();
    shared.savedInputSourceID.reset();
    shared.previouslyEnabledSourceIDs.clear();
    shared.preferenceSnapshots.clear();
    shared.preferencesModified = false;
    // The selection observer is left alone here; detach clears it.
    shared.activeLayoutID.reset();
}

}  // namespace KeyboardBridge
