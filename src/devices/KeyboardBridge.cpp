/*
 * Keeps the keyboard on the allowed-layout table and answers the page about it. attach registers
 * two page handlers on the KioskBridge, and each handler hops to the main thread before it touches
 * the input-source service or the shared State. setActiveLayout picks a source (by bundle id for
 * custom rows, else by each id of the row) and raises isSelectingInputSource around the selection,
 * so the selection observer skips the bridge's own changes. enforceActiveLayout holds the recorded
 * layout against selections made elsewhere, and every answer to the page passes through it. detach
 * removes the observer before restoring, so the restore is not reverted.
 */
#include "devices/KeyboardBridge.h"

#include "devices/KeyboardBridgeState.h"
#include "platform/core/EventLoop.h"

#include <future>

namespace KeyboardBridge {

namespace detail {

// Function-local static, built on first use; both source files reach the same instance through
// detail.
State& state() {
    static State shared;
    return shared;
}

const platform::Logger& logger() {
    static const auto* shared = new platform::Logger(OMBRIX_BUNDLE_IDENTIFIER, "keyboard");  // never destroyed: see Log.h
    return *shared;
}

// An empty list and a failed query both give nullopt; otherwise the first listed source wins.
std::optional<platform::InputSource> findSource(platform::InputSourceProperty property, const std::string& value) {
    auto sources = inputSources().installedSources(property, value);
    if (!sources || sources->empty()) return std::nullopt;
    return sources->front();
}

// On the main thread the work runs inline, because queuing it there and then waiting would block
// the very thread that has to run it.
void runOnMainAndWait(const std::function<void()>& work) {
    if (platform::isMainThread()) {
        work();
        return;
    }
    std::promise<void> finished;
    auto done = finished.get_future();
    // Capturing by reference holds because the caller stays in done.wait() until set_value has
    // run.
    platform::dispatchMain([&] {
        work();
        finished.set_value();
    });
    done.wait();
}

}  // namespace detail

using namespace detail;

namespace {

const char* const getKeyboardLayouts = "getKeyboardLayouts";
const char* const activeKeyboardLayoutChanged = "ActiveKeyboardLayoutChanged";

// Standard rows are found by input-source id only: no bundle id, layout id or layout name.
Layout standard(std::vector<std::string> ids, std::string fi, std::string sv, std::string en) {
    return Layout{std::move(ids), {{"fi-FI", std::move(fi)}, {"sv-FI", std::move(sv)}, {"en-FI", std::move(en)}},
                  false, std::nullopt, std::nullopt, std::nullopt};
}

Layout custom(const std::string& suffix, std::string fi, std::string sv, std::string en, std::int64_t layoutID,
              std::string layoutName) {
    // A custom row's only id is the bundle prefix followed by the suffix, and the same string is
    // its bundleID.
    auto id = layoutBundlePrefix() + suffix;
    return Layout{{id},  {{"fi-FI", std::move(fi)}, {"sv-FI", std::move(sv)}, {"en-FI", std::move(en)}},
                  true,  id,
                  layoutID, std::move(layoutName)};
}

// The first row whose ids hold the id.
const Layout* rowContaining(const std::string& id) {
    // Rows are searched in table order. The shown ids are unique across rows, so at most one row
    // can match.
    for (const auto& layout : allowedLayouts())
        for (const auto& candidate : layout.ids)
            if (candidate == id) return &layout;
    return nullptr;
}

// Selects one source; the bridge's own selection is marked so the observer can tell.
bool selectSource(const platform::InputSource& source, const std::string& name) {
    // The flag is raised only while select runs; selectedInputSourceDidChange returns early while
    // it is set.
    state().isSelectingInputSource = true;
    auto status = inputSources().select(source);
    state().isSelectingInputSource = false;
    if (status != 0) {
        logger().error("TISSelectInputSource failed for " + name + ": " + std::to_string(status));
        return false;
    }
    // A successful selection changes the user's stored input-source preferences, so restore will
    // write the snapshots back.
    state().preferencesModified = true;
    return true;
}

void sendActiveLayout(const std::shared_ptr<KioskBridge>& bridge, const std::string& id) {
    // Does nothing without a bridge. The page gets the canonical id, so "com.apple.keylayout.ABC"
    // is sent as "com.apple.keylayout.US".
    if (bridge) bridge->notifyClient(activeKeyboardLayoutChanged, JsonValue::array({canonicalLayoutID(id)}));
}

}  // namespace

const std::string& layoutBundlePrefix() {
    static const std::string prefix = OMBRIX_KEYBOARD_LAYOUT_BUNDLE_PREFIX;
    return prefix;
}

const std::vector<Layout>& allowedLayouts() {
    // Built once. The first row is the layout applyInitialLayout selects, and each row's first id
    // is what the page sees.
    static const std::vector<Layout> table = [] {
        std::vector<Layout> rows;
        rows.push_back(standard({"com.apple.keylayout.Finnish"}, "Suomi", "Finska", "Finnish"));
        rows.push_back(standard({"com.apple.keylayout.Swedish"}, "Ruotsi", "Svenska", "Swedish"));
        rows.push_back(
            standard({"com.apple.keylayout.US", "com.apple.keylayout.ABC"}, "Englanti", "Engelska", "English"));
        rows.push_back(standard({"com.apple.keylayout.French"}, "Ranska", "Franska", "French"));
        rows.push_back(standard({"com.apple.keylayout.German"}, "Saksa", "Tyska", "German"));
        rows.push_back(standard({"com.apple.keylayout.Spanish"}, "Espanja", "Spanska", "Spanish"));
        rows.push_back(standard({"com.apple.keylayout.Russian"}, "Ven\u00e4j\u00e4", "Ryska", "Russian"));
        rows.push_back(
            standard({"com.apple.keylayout.NorthernSami"}, "Pohjoissaame", "Nordsamiska", "Northern Sami"));
        rows.push_back(custom("keyboardlayout.vostel", "VoStel", "VoStel", "VoStel", -28001, "VoStel"));
        rows.push_back(
            custom("keyboardlayout.smn", "Inarinsaame", "Enaresamiska", "Inari Sami", -28003, "InariSami"));
        rows.push_back(
            custom("keyboardlayout.sms", "Koltansaame", "Skoltsamiska", "Skolt Sami", -28004, "SkoltSami"));
        rows.push_back(custom("keyboardlayout.sms2", "Koltansaame (Win 2.2)", "Skoltsamiska (Win 2.2)",
                              "Skolt Sami (Win 2.2)", -28005, "SkoltSamiWin22"));
        return rows;
    }();
    return table;
}

// Entry points.

void attach(const std::shared_ptr<KioskBridge>& bridge) {
    // Restoring first means a second attach saves the user's own source rather than the exam
    // layout, and the old observer is gone before new snapshots are taken.
    detach();
    bridge->registerQuery(getKeyboardLayouts, "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        handleGetKeyboardLayouts(std::move(answer));
    });
    // The bridge keeps this handler: held strongly, it would keep the bridge alive for ever.
    bridge->registerNotification(activeKeyboardLayoutChanged, "s",
                                 [weakBridge = std::weak_ptr<KioskBridge>(bridge)](const KioskBridge::Values& values) {
                                     if (auto self = weakBridge.lock()) handleActiveKeyboardLayoutChanged(values, self);
                                 });
    // attach returns only once the set-up is finished on the main thread.
    runOnMainAndWait([&] { install(bridge); });
}

void detach() {
    // The observer goes first, so restoring the user's source is not reverted.
    if (auto token = state().selectionObserver) inputSources().removeSelectedSourceObserver(*token);
    state().selectionObserver.reset();
    runOnMainAndWait([] { restore(); });
}

// Page messages.

void handleGetKeyboardLayouts(platform::Completion<JsonValue> answer) {
    // Computed on the main thread because availableLayouts may select a layout through
    // enforcement.
    platform::runOnMain([answer = std::move(answer)] { answer(availableLayouts()); });
}

void handleActiveKeyboardLayoutChanged(const KioskBridge::Values& values, const std::shared_ptr<KioskBridge>& bridge) {
    // Messages with no arguments, or whose first argument is not a string, are dropped.
    if (values.empty() || !std::holds_alternative<std::string>(values.front())) return;
    // The closure holds a strong reference to the bridge until the block has run.
    platform::runOnMain([id = std::get<std::string>(values.front()), bridge] { activateLayout(id, bridge); });
}

// Layouts and the active layout.

std::optional<std::string> currentInputSourceID() {
    // Also nullopt when the current source has no id.
    auto source = inputSources().currentKeyboardSource();
    if (!source) return std::nullopt;
    return source->id;
}

std::string canonicalLayoutID(const std::string& id) {
    // Ids outside the table come back unchanged.
    if (const auto* row = rowContaining(id)) return row->ids.front();
    return id;
}

bool isLayoutAvailable(const Layout& layout) {
    // A custom row counts as available only through its bundle; a standard row counts if any one
    // of its ids is installed.
    if (layout.isCustom && layout.bundleID)
        return findSource(platform::InputSourceProperty::bundleID, *layout.bundleID).has_value();
    for (const auto& id : layout.ids)
        if (findSource(platform::InputSourceProperty::inputSourceID, id)) return true;
    return false;
}

bool setActiveLayout(const std::string& id) {
    const auto* row = rowContaining(id);
    // If a custom row's bundle is not found, the code falls through and tries the row's ids, which
    // for custom rows are that same string.
    if (row != nullptr && row->isCustom && row->bundleID) {
        if (auto source = findSource(platform::InputSourceProperty::bundleID, *row->bundleID))
            return selectSource(*source, *row->bundleID);
    }
    // An id outside the table is tried on its own.
    const std::vector<std::string> candidates = row != nullptr ? row->ids : std::vector<std::string>{id};
    for (const auto& candidate : candidates) {
        // The first installed candidate decides the result; a failed select does not go on to the
        // next. A request for "com.apple.keylayout.ABC" tries US first.
        if (auto source = findSource(platform::InputSourceProperty::inputSourceID, candidate))
            return selectSource(*source, candidate);
    }
    logger().error("setActiveLayout: no source found for " + id);
    return false;
}

// For example, with Finnish recorded and Swedish current, the canonical ids differ, so Finnish is
// selected again; with US recorded and ABC current, they match and nothing is selected.
std::optional<std::string> enforceActiveLayout(const std::optional<std::string>& currentID) {
    auto& shared = state();
    // With no current source, the recorded id (possibly none) is reported unchanged.
    if (!currentID) return shared.activeLayoutID;
    if (!shared.activeLayoutID) {
        shared.activeLayoutID = currentID;
        return currentID;
    }
    if (canonicalLayoutID(*currentID) == canonicalLayoutID(*shared.activeLayoutID)) return currentID;
    const auto active = *shared.activeLayoutID;
    if (setActiveLayout(active)) {
        // The id is read back because re-selection picks the row's first installed id, which may
        // differ from the recorded one.
        if (auto now = currentInputSourceID()) return now;
        return active;
    }
    // If re-selection fails, the current source becomes the recorded one, so the page is told of
    // the layout actually in force.
    shared.activeLayoutID = currentID;
    return currentID;
}

void activateLayout(const std::string& id, const std::shared_ptr<KioskBridge>& bridge) {
    // On failure the recorded layout stays and the page is told nothing.
    if (!setActiveLayout(id)) return;
    // The actual selected id is recorded, which may be another id of the same row.
    auto recorded = currentInputSourceID().value_or(id);
    state().activeLayoutID = recorded;
    sendActiveLayout(bridge, recorded);
}

void selectedInputSourceDidChange(const std::shared_ptr<KioskBridge>& bridge) {
    if (state().isSelectingInputSource) return;
    auto current = currentInputSourceID();
    if (!current) return;
    // Any outside change marks the preferences modified, so restore writes the snapshots back.
    state().preferencesModified = true;
    auto inForce = enforceActiveLayout(current);
    // Enforcement gives the current id back at least, so there is always one here.
    sendActiveLayout(bridge, inForce.value_or(*current));
}

JsonValue availableLayouts() {
    // Enforcement runs first, so the active flags match the layout in force.
    auto active = enforceActiveLayout(currentInputSourceID());
    JsonValue::Array answer;
    for (const auto& layout : allowedLayouts())
        if (isLayoutAvailable(layout)) answer.push_back(layoutObject(layout, active));
    return JsonValue(std::move(answer));
}

JsonValue layoutObject(const Layout& layout, const std::optional<std::string>& activeID) {
    JsonValue::Object names;
    for (const auto& [locale, name] : layout.displayNames) names.emplace(locale, name);
    auto fi = layout.displayNames.find("fi-FI");
    bool active = false;
    // A row is active when any one of its ids equals the active id exactly. An active
    // "com.apple.keylayout.ABC" marks the English row.
    if (activeID)
        for (const auto& id : layout.ids) active = active || id == *activeID;
    return JsonValue::object({{"id", layout.ids.front()},
                              {"displayNames", JsonValue(std::move(names))},
                              {"displayName", fi != layout.displayNames.end() ? fi->second : layout.ids.front()},
                              {"active", active}});
}

// The module state.

const std::optional<std::string>& activeLayoutID() { return state().activeLayoutID; }
// These references point into the static State; after resetState they read as empty.
bool isSelectingInputSource() { return state().isSelectingInputSource; }
bool preferencesModified() { return state().preferencesModified; }
bool hasSelectionObserver() { return state().selectionObserver.has_value(); }
const std::optional<std::string>& savedInputSourceID() { return state().savedInputSourceID; }
const std::set<std::string>& previouslyEnabledSourceIDs() { return state().previouslyEnabledSourceIDs; }
const std::vector<std::string>& sourcesEnabledByBridge() { return state().sourcesEnabledByBridge; }
const std::vector<PreferencesSnapshot>& preferenceSnapshots() { return state().preferenceSnapshots; }

}  // namespace KeyboardBridge
