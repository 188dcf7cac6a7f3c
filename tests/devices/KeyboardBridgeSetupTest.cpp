/*
 * Tests the bridge's set-up (`attach`) and its restore (`detach`/`restore`). They check which
 * input sources are selected, enabled and disabled, which preference keys are written, and that
 * each one is put back. The fixture's in-memory `sources`, `preferences` and `inputMenu` record
 * every call. Tests that need another backing build their own `KeyboardPlatform`, install it with
 * `setKeyboardPlatform`, and reinstall the fixture's `platform` before leaving, so later tests see
 * the shared fakes again. Most tests clear the recorded calls just before `detach`, so the
 * assertions see only what the restore itself did.
 */
#include "devices/KeyboardFixture.h"
#include "support/SettingsFileCases.h"

#include <algorithm>
#include <fstream>
#include <functional>

namespace {

using platform::PreferencesHost;

// Adds helpers that turn the fakes' call logs and stored values into values a test can compare in
// one expectation.
class KeyboardBridgeSetupTest : public KeyboardFixture {
protected:
    // The four registration entries, in table order.
    static nlohmann::json registrationEntries() {
        auto entries = nlohmann::json::array();
        const std::pair<int, const char*> rows[] = {
            {-28001, "VoStel"}, {-28003, "InariSami"}, {-28004, "SkoltSami"}, {-28005, "SkoltSamiWin22"}};
        for (const auto& [id, name] : rows)
            entries.push_back(
                {{"InputSourceKind", "Keyboard Layout"}, {"KeyboardLayout ID", id}, {"KeyboardLayout Name", name}});
        return entries;
    }

    // Keeps the recorded source calls of one kind and strips the "kind " prefix. For example,
    // "select com.apple.keylayout.Finnish" with kind "select" yields the bare id, so results
    // compare directly against the id constants.
    std::vector<std::string> calls(const std::string& kind) const {
        std::vector<std::string> found;
        for (const auto& call : sources.calls())
            if (call.starts_with(kind + " ")) found.push_back(call.substr(kind.size() + 1));
        return found;
    }

    // Reads both domains on both hosts into one object; current-host domains get an "@host" suffix
    // so the two hosts never share a key, and a whole before/after state compares with one
    // `EXPECT_EQ`.
    nlohmann::json allPreferences() const {
        nlohmann::json all;
        for (auto host : {PreferencesHost::any, PreferencesHost::current})
            for (const auto& domain : {hiToolbox, inputSourcesDomain})
                all[domain + (host == PreferencesHost::any ? "" : "@host")] = preferences.values(domain, host);
        return all;
    }
};

// On a machine that is already set up with Finnish current, attach writes no preference and
// enables nothing new. It still re-enables one id per standard row, and the restore only selects
// Finnish again.
TEST_F(KeyboardBridgeSetupTest, MachineAlreadySetUpWithFinnishCurrentIsLeftUntouched) {
    prepareSetUpMachine();
    sources.setCurrent(finnish);
    KeyboardBridge::attach(bridge);
    EXPECT_FALSE(KeyboardBridge::preferencesModified());
    EXPECT_TRUE(KeyboardBridge::sourcesEnabledByBridge().empty());
    EXPECT_EQ(KeyboardBridge::activeLayoutID(), finnish);
    EXPECT_TRUE(calls("select").empty());
    // Every standard row's first installed id is enabled again (US, not ABC).
    EXPECT_EQ(calls("enable").size(), 8u);
    EXPECT_EQ(calls("enable")[2], us);
    ASSERT_EQ(KeyboardBridge::preferenceSnapshots().size(), 4u);
    EXPECT_EQ(KeyboardBridge::savedInputSourceID(), finnish);

    // Captured before the restore so that the restore can be shown to change no stored value, not
    // merely to make no calls.
    const auto before = allPreferences();
    sources.clearCalls();
    KeyboardBridge::detach();
    EXPECT_EQ(calls("select"), std::vector<std::string>{finnish});
    EXPECT_TRUE(calls("disable").empty());
    EXPECT_TRUE(preferences.calls().empty());
    EXPECT_EQ(inputMenu.refreshes, 0);
    EXPECT_EQ(allPreferences(), before);
}

// A Swedish current source makes attach switch to Finnish and mark the preferences as modified;
// detach must then write back the state captured at attach, even over the run's own changes.
TEST_F(KeyboardBridgeSetupTest, SwedishAtInstallSelectsFinnishAndRestoreBringsEverythingBack) {
    prepareSetUpMachine();
    sources.setCurrent(swedish);
    preferences.set(hiToolbox, PreferencesHost::current, "AppleSelectedInputSources", "user's own");
    const auto before = allPreferences();
    KeyboardBridge::attach(bridge);
    EXPECT_EQ(sources.currentID(), finnish);
    EXPECT_TRUE(KeyboardBridge::preferencesModified());
    EXPECT_EQ(KeyboardBridge::activeLayoutID(), finnish);
    // The run writes what the system would.
    preferences.set(hiToolbox, PreferencesHost::current, "AppleSelectedInputSources", "changed");
    preferences.set(inputSourcesDomain, PreferencesHost::any, "AppleEnabledThirdPartyInputSources", "new");

    sources.clearCalls();
    KeyboardBridge::detach();
    EXPECT_EQ(calls("select"), std::vector<std::string>{swedish});
    EXPECT_EQ(sources.currentID(), swedish);
    // The restore writes all any-host domains before the current-host ones, HIToolbox before
    // inputsources, and synchronizes each domain right after setting it.
    EXPECT_EQ(preferences.calls(),
              (std::vector<std::string>{"set com.apple.HIToolbox (any host)", "sync com.apple.HIToolbox (any host)",
                                        "set com.apple.inputsources (any host)",
                                        "sync com.apple.inputsources (any host)",
                                        "set com.apple.HIToolbox (current host)",
                                        "sync com.apple.HIToolbox (current host)",
                                        "set com.apple.inputsources (current host)",
                                        "sync com.apple.inputsources (current host)"}));
    EXPECT_EQ(allPreferences(), before);
    // One menu refresh, and the bridge's state is cleared afterwards, so a later restore has
    // nothing left to undo.
    EXPECT_EQ(inputMenu.refreshes, 1);
    EXPECT_EQ(KeyboardBridge::activeLayoutID(), std::nullopt);
    EXPECT_FALSE(KeyboardBridge::preferencesModified());
    EXPECT_TRUE(KeyboardBridge::preferenceSnapshots().empty());
}

// Drives `registerCustomLayouts` directly over several stored values. It returns true exactly when
// it wrote a new list, and it only ever touches the any-host HIToolbox domain.
TEST_F(KeyboardBridgeSetupTest, RegistrationAppendsOnlyMissingEntriesAndRestoreRemovesWhatWasAbsent) {
    // An entry with an id of its own: it must survive untouched at the front of the list.
    const auto other = nlohmann::json{{"InputSourceKind", "Keyboard Layout"}, {"KeyboardLayout ID", 17}};
    struct Case {
        std::string name;
        std::optional<nlohmann::json> stored;
        bool suiteOpens;
        std::optional<nlohmann::json> expected;  // the list after install; nothing when untouched
    };
    // The -28003 entry counts as registered despite its other name, so matching goes by id. The
    // plain string and the empty object are not entries. The id given as a string and the
    // fractional id do not count as -28004, so -28004 is still appended.
    auto partly = nlohmann::json::array(
        {other, {{"KeyboardLayout ID", -28003}, {"KeyboardLayout Name", "Whatever"}}, "not an entry",
         nlohmann::json::object(), {{"KeyboardLayout ID", "-28004"}}, {{"KeyboardLayout ID", -28004.5}}});
    // The expected list keeps every odd element in place and appends every registration entry
    // whose id is not already present.
    auto partlyAfter = partly;
    for (const auto& entry : registrationEntries())
        if (entry["KeyboardLayout ID"] != -28003) partlyAfter.push_back(entry);
    const Case cases[] = {
        {"no value", std::nullopt, true, registrationEntries()},
        {"all registered", registrationEntries(), true, std::nullopt},
        {"some registered, odd elements kept", partly, true, partlyAfter},
        {"a value that is no list", "text", true, registrationEntries()},
        {"suite cannot be opened", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets fresh domains and suites, and a reset bridge, so no case sees what
        // another one wrote.
        platform::InMemoryPreferenceDomains fresh;
        platform::UserDefaultsSuites freshSuites(fresh);
        freshSuites.setRefusesOpening(!c.suiteOpens);
        platform::KeyboardPlatform freshPlatform{&sources, &fresh, &freshSuites, &inputMenu};
        platform::setKeyboardPlatform(&freshPlatform);
        KeyboardBridge::resetState();
        if (c.stored) fresh.set(hiToolbox, PreferencesHost::any, "AppleEnabledInputSources", *c.stored);

        // The case "suite cannot be opened" expects false and leaves the value untouched, since
        // registration needs the opened suite to write.
        EXPECT_EQ(KeyboardBridge::registerCustomLayouts(), c.expected.has_value());
        EXPECT_EQ(fresh.value(hiToolbox, PreferencesHost::any, "AppleEnabledInputSources"),
                  c.expected ? c.expected : c.stored);
        EXPECT_EQ(fresh.value(hiToolbox, PreferencesHost::current, "AppleEnabledInputSources"), std::nullopt);
    }
    // Reinstalls the fixture's platform before the attach below, which must run against the shared
    // fakes.
    platform::setKeyboardPlatform(&platform);

    // Installed on a machine without the key: written, then removed again at restore.
    sources.install(finnish, true);
    sources.setCurrent(finnish);
    KeyboardBridge::attach(bridge);
    EXPECT_TRUE(KeyboardBridge::preferencesModified());
    EXPECT_EQ(preferences.value(hiToolbox, PreferencesHost::any, "AppleEnabledInputSources"), registrationEntries());
    KeyboardBridge::detach();
    EXPECT_EQ(preferences.value(hiToolbox, PreferencesHost::any, "AppleEnabledInputSources"), std::nullopt);
    EXPECT_EQ(inputMenu.refreshes, 1);
}

// Only the layouts that attach itself enabled are recorded and later disabled again; a failing
// enable is logged and left out of the record.
TEST_F(KeyboardBridgeSetupTest, OnlyNewlyEnabledStandardLayoutsAreRecordedAndDisabledAgain) {
    prepareSetUpMachine();
    // With US gone, the English row's first installed id is ABC. Reinstalling Swedish, ABC and
    // German as disabled makes exactly these three the candidates for "newly enabled".
    sources.uninstall(us);  // the English row falls back to ABC
    for (const auto& id : {swedish, abc, german}) {
        sources.uninstall(id);
        sources.install(id, false);
    }
    // German's enable fails with -9, so the recorded list holds only Swedish and ABC, in table
    // order.
    sources.failEnable(german, -9);
    sources.setCurrent(finnish);
    platform::LogCapture log;
    KeyboardBridge::attach(bridge);
    EXPECT_EQ(KeyboardBridge::sourcesEnabledByBridge(), (std::vector<std::string>{swedish, abc}));
    EXPECT_TRUE(KeyboardBridge::preferencesModified());
    EXPECT_TRUE(log.contains("[keyboard] error: TISEnableInputSource failed for com.apple.keylayout.German: -9"));
    EXPECT_TRUE(sources.isEnabled(swedish));

    // A failing disable of ABC is logged, but the Swedish disable before it still happens, and the
    // menu is still refreshed once.
    sources.failDisable(abc, -3);
    sources.clearCalls();
    KeyboardBridge::detach();
    EXPECT_EQ(calls("disable"), (std::vector<std::string>{swedish, abc}));
    EXPECT_FALSE(sources.isEnabled(swedish));
    EXPECT_TRUE(sources.isEnabled(finnish));
    EXPECT_TRUE(log.contains("[keyboard] error: TISDisableInputSource failed for com.apple.keylayout.ABC: -3"));
    EXPECT_EQ(inputMenu.refreshes, 1);
}

// When the enabled list cannot be read, nothing counts as enabled before, so all eight
// standard-row ids are recorded as new and all eight are disabled at detach.
TEST_F(KeyboardBridgeSetupTest, UnreadableEnabledListCountsEveryEnabledLayoutAsNew) {
    prepareSetUpMachine();
    sources.setEnabledListReadable(false);
    sources.setCurrent(finnish);
    KeyboardBridge::attach(bridge);
    EXPECT_TRUE(KeyboardBridge::previouslyEnabledSourceIDs().empty());
    EXPECT_EQ(KeyboardBridge::sourcesEnabledByBridge().size(), 8u);
    sources.clearCalls();
    KeyboardBridge::detach();
    EXPECT_EQ(calls("disable").size(), 8u);
}

// Without a saved source the restore selects nothing; whether it still writes anything depends on
// the modified flag.
TEST_F(KeyboardBridgeSetupTest, RestoreWithoutSavedSourceDependsOnTheFlag) {
    prepareSetUpMachine();
    // Swedish alone starts disabled, so the restore's only disable call is for Swedish.
    for (const auto& id : {swedish}) {
        sources.uninstall(id);
        sources.install(id, false);
    }
    // No current source: nothing saved, Finnish selected by install (flag true).
    KeyboardBridge::attach(bridge);
    EXPECT_EQ(KeyboardBridge::savedInputSourceID(), std::nullopt);
    EXPECT_TRUE(KeyboardBridge::preferencesModified());
    sources.clearCalls();
    KeyboardBridge::detach();
    EXPECT_TRUE(calls("select").empty());
    EXPECT_EQ(calls("disable"), std::vector<std::string>{swedish});
    EXPECT_EQ(inputMenu.refreshes, 1);

    // Nothing saved and nothing modified: restore only resets.
    KeyboardBridge::resetState();
    sources.clearCalls();
    const auto preferenceCalls = preferences.calls().size();
    KeyboardBridge::restore();
    EXPECT_TRUE(sources.calls().empty());
    EXPECT_EQ(preferences.calls().size(), preferenceCalls);
    EXPECT_EQ(inputMenu.refreshes, 1);
}

// Calls `captureSnapshots` and `PreferencesSnapshot::restore` directly to show which keys are
// tracked and how set and absent keys are put back on each host.
TEST_F(KeyboardBridgeSetupTest, SnapshotsRestoreSetAndRemovedKeysOnBothHosts) {
    // The history value is the only captured key present in the any-host HIToolbox domain. Of
    // HIToolbox's four tracked keys, one lands in `valuesByKey` and three in `missingKeys`.
    preferences.set(hiToolbox, PreferencesHost::any, "AppleInputSourceHistory", nlohmann::json::array({1, 2}));
    preferences.set(inputSourcesDomain, PreferencesHost::current, "AppleEnabledThirdPartyInputSources", true);
    // `UnrelatedKey` is not a tracked key, so its later change must survive the restore.
    preferences.set(hiToolbox, PreferencesHost::current, "UnrelatedKey", "kept");
    auto snapshots = KeyboardBridge::captureSnapshots();
    // Snapshots come in the order HIToolbox, inputsources, first for the any host and then for the
    // current host.
    ASSERT_EQ(snapshots.size(), 4u);
    EXPECT_EQ(snapshots[0].domain, hiToolbox);
    EXPECT_EQ(snapshots[1].domain, inputSourcesDomain);
    EXPECT_EQ(snapshots[2].host, PreferencesHost::current);
    EXPECT_EQ(snapshots[0].missingKeys.size(), 3u);
    EXPECT_EQ(snapshots[0].valuesByKey.size(), 1u);

    // During the run: one captured value deleted, absent keys created, an unrelated key changed.
    preferences.setMultiple({{"AppleCurrentKeyboardLayoutInputSourceID", "x"}}, {"AppleInputSourceHistory"},
                            hiToolbox, PreferencesHost::any);
    preferences.setMultiple({}, {"AppleEnabledThirdPartyInputSources"}, inputSourcesDomain, PreferencesHost::current);
    preferences.set(inputSourcesDomain, PreferencesHost::any, "AppleEnabledThirdPartyInputSources", 3);
    preferences.set(hiToolbox, PreferencesHost::current, "UnrelatedKey", "changed");
    // Synchronizing inputsources fails on both hosts, yet every snapshot is still written, as the
    // value checks below show.
    preferences.failSynchronize(inputSourcesDomain);
    platform::LogCapture log;
    for (const auto& snapshot : snapshots) KeyboardBridge::PreferencesSnapshot::restore(snapshot);

    EXPECT_EQ(preferences.values(hiToolbox, PreferencesHost::any),
              (nlohmann::json{{"AppleInputSourceHistory", {1, 2}}}));
    EXPECT_EQ(preferences.values(inputSourcesDomain, PreferencesHost::any), nlohmann::json::object());
    EXPECT_EQ(preferences.values(inputSourcesDomain, PreferencesHost::current),
              (nlohmann::json{{"AppleEnabledThirdPartyInputSources", true}}));
    EXPECT_EQ(preferences.values(hiToolbox, PreferencesHost::current), (nlohmann::json{{"UnrelatedKey", "changed"}}));
    // Both hosts' failures are logged; the other snapshots were still written.
    const auto lines = log.lines();
    // One failure line per host for the inputsources domain.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "com.ombrix.OmbrixCandidate [keyboard] error: Failed to synchronize preferences for "
                         "com.apple.inputsources"),
              2);
}

// A failing menu refresh and a failing reselection are both logged, and neither stops the restore
// from clearing the modified flag.
TEST_F(KeyboardBridgeSetupTest, FailedRefreshAndFailedReselectionAreLoggedAndRestoreGoesOn) {
    prepareSetUpMachine();
    sources.setCurrent(swedish);
    // The refresh fails on every call; it is still attempted once and counted.
    inputMenu.failure = platform::Error("NSCocoaErrorDomain", 4, "The file doesn't exist.");
    KeyboardBridge::attach(bridge);
    sources.failSelect(swedish, -50);
    platform::LogCapture log;
    KeyboardBridge::detach();
    EXPECT_TRUE(log.contains("[keyboard] error: TISSelectInputSource failed for com.apple.keylayout.Swedish: -50"));
    EXPECT_TRUE(log.contains("[keyboard] error: Failed to refresh input source menu: The file doesn't exist."));
    EXPECT_EQ(inputMenu.refreshes, 1);
    EXPECT_FALSE(KeyboardBridge::preferencesModified());
}

// Without `prepareSetUpMachine` only Swedish exists. Selecting Finnish finds no source, so the
// record falls back to whatever is current, and to nothing when no source is current.
TEST_F(KeyboardBridgeSetupTest, InitialLayoutKeepsAnotherSourceOfTheRowAndRecordsWhatIsCurrentOnFailure) {
    // No Finnish source: the selection fails and the current source becomes the record.
    sources.install(swedish, true);
    sources.setCurrent(swedish);
    KeyboardBridge::attach(bridge);
    EXPECT_EQ(KeyboardBridge::activeLayoutID(), swedish);
    KeyboardBridge::detach();
    // No current source and no Finnish source: nothing recorded.
    sources.setCurrent(std::nullopt);
    KeyboardBridge::attach(bridge);
    EXPECT_EQ(KeyboardBridge::activeLayoutID(), std::nullopt);
}

// A second attach without a detach first restores the first run's changes, then sets up again. The
// observer is not registered twice.
TEST_F(KeyboardBridgeSetupTest, SecondAttachFirstRestoresWhatTheFirstChanged) {
    prepareSetUpMachine();
    sources.uninstall(german);
    sources.install(german, false);
    sources.setCurrent(swedish);
    KeyboardBridge::attach(bridge);
    // A page request switches to German; running the loop delivers the selection notification
    // before the second attach.
    requestLayout(german);
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(sources.currentID(), german);
    sources.clearCalls();

    KeyboardBridge::attach(bridge);
    // The first attachment's restore (Swedish, German disabled), then the second set-up.
    const std::vector<std::string> expected{"select " + swedish, "disable " + german};
    ASSERT_GE(sources.calls().size(), 2u);
    EXPECT_EQ(std::vector<std::string>(sources.calls().begin(), sources.calls().begin() + 2), expected);
    // The second set-up sees Swedish current again after the restore, saves it, and records German
    // as enabled by the bridge once more.
    EXPECT_EQ(KeyboardBridge::savedInputSourceID(), swedish);
    EXPECT_EQ(KeyboardBridge::sourcesEnabledByBridge(), std::vector<std::string>{german});
    EXPECT_EQ(sources.currentID(), finnish);
    EXPECT_EQ(sources.observerCount(), 1u);
    EXPECT_EQ(inputMenu.refreshes, 1);
}

// The exam over the user's preference files: whatever they hold, the bridge's set-up and
// its restore leave each of them as it was, byte for byte. A file that cannot be used is
// not even written during the run; the run's changes then live in this process only.
TEST_F(KeyboardBridgeSetupTest, EveryPreferenceFileIsAsItWasAfterTheExam) {
    // Finnish starts disabled and Swedish enabled and current, so each run must enable and select
    // Finnish and write preferences.
    sources.install(finnish, false);
    sources.install(swedish, true);
    for (const auto& c : settingsFileCases()) {
        SCOPED_TRACE(c.name);
        // Every case gets its own temporary tree, removed at the end of the iteration, so no file
        // carries over into the next case.
        const auto root = makeTemporaryDirectory("ombrix-keyboard-preferences");
        platform::FilePreferenceDomains files{root, "host-1"};
        platform::UserDefaultsSuites fileSuites{files};
        platform::KeyboardPlatform filePlatform{&sources, &files, &fileSuites, &inputMenu};
        platform::setKeyboardPlatform(&filePlatform);
        std::vector<std::filesystem::path> paths;
        for (auto host : {PreferencesHost::any, PreferencesHost::current})
            for (const auto& domain : {hiToolbox, inputSourcesDomain}) paths.push_back(files.fileFor(domain, host));
        std::vector<std::string> before;
        for (const auto& path : paths) {
            c.place(path);
            before.push_back(settingsFileFingerprint(path));
        }
        sources.setCurrent(swedish);
        platform::LogCapture log;

        KeyboardBridge::attach(bridge);
        EXPECT_EQ(sources.currentID(), finnish);
        EXPECT_TRUE(KeyboardBridge::preferencesModified());
        // Read through the domain, not from the file: for an unusable file the registered list
        // exists only in this process.
        auto registered = files.copyValue("AppleEnabledInputSources", hiToolbox, PreferencesHost::any);
        ASSERT_TRUE(registered && registered->is_array());
        EXPECT_EQ(registered->back(), registrationEntries().back());
        // The any-host HIToolbox file changes during the run exactly when the case's content is
        // usable.
        EXPECT_EQ(settingsFileFingerprint(paths[0]) == before[0], !c.usable);
        if (!c.usable) {
            EXPECT_TRUE(log.contains("[Preferences] error: Cannot read the preferences at " + paths[0].string() + ": " +
                                     c.reason));
        }

        KeyboardBridge::detach();
        EXPECT_EQ(sources.currentID(), swedish);
        // Compared byte for byte via the fingerprint, after the restore, for all four files.
        for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(settingsFileFingerprint(paths[i]), before[i]) << paths[i];
        EXPECT_FALSE(log.contains("Failed to synchronize preferences"));
        // The platform is reinstalled before the tree is deleted, so nothing still points into the
        // removed directory.
        platform::setKeyboardPlatform(&platform);
        std::filesystem::remove_all(root);
    }
}

// The user's preference files cannot be read when the exam starts and can by its end:
// the keys of such a file were not captured, so the restore leaves each as the file holds
// it then. Every file is, byte for byte, what the other program made of it, and the
// domains read what the files hold.
TEST_F(KeyboardBridgeSetupTest, AFileUnreadableAtSetUpAndReadableAtTheExitKeepsEveryKey) {
    sources.install(finnish, false);
    sources.install(swedish, true);
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> unreadable;
        std::function<void(const std::filesystem::path&)> readable;
    };
    auto writeValid = [](const std::filesystem::path& file) { writeSettingsText(file, validUsersSettingsText()); };
    std::vector<Case> cases{
        {"half-written", [](const auto& file) { writeSettingsText(file, validUsersSettingsText().substr(0, 70)); },
         writeValid},
        {"larger than a settings file", [](const auto& file) { writeSettingsText(file, oversizedSettingsText()); },
         writeValid},
        {"a link whose target is not there yet",
         [](const auto& file) {
             std::filesystem::create_directories(file.parent_path());
             // A link to the dotfile that does not exist yet; the readable step later creates its
             // target with valid content.
             std::filesystem::create_symlink(dotfileFor(file), file);
         },
         [](const auto& file) { writeSettingsText(dotfileFor(file), validUsersSettingsText()); }},
    };
    // A root process is not stopped by missing permission bits, so the permission case is only
    // added for other users.
    if (::geteuid() != 0)
        cases.push_back({"unreadable",
                         [](const auto& file) {
                             writeSettingsText(file, validUsersSettingsText());
                             std::filesystem::permissions(file, std::filesystem::perms::none);
                         },
                         [](const auto& file) { std::filesystem::permissions(file, std::filesystem::perms(0600)); }});
    const auto users = nlohmann::json::parse(validUsersSettingsText());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto root = makeTemporaryDirectory("ombrix-keyboard-preferences");
        platform::FilePreferenceDomains files{root, "host-1"};
        platform::UserDefaultsSuites fileSuites{files};
        platform::KeyboardPlatform filePlatform{&sources, &files, &fileSuites, &inputMenu};
        platform::setKeyboardPlatform(&filePlatform);
        std::vector<std::pair<std::string, PreferencesHost>> domains;
        for (auto host : {PreferencesHost::any, PreferencesHost::current})
            for (const auto& domain : {hiToolbox, inputSourcesDomain}) domains.emplace_back(domain, host);
        for (const auto& [domain, host] : domains) c.unreadable(files.fileFor(domain, host));
        sources.setCurrent(swedish);
        platform::LogCapture log;

        KeyboardBridge::attach(bridge);
        ASSERT_TRUE(KeyboardBridge::preferencesModified());
        std::vector<std::string> readable;
        for (const auto& [domain, host] : domains) {
            // Made readable after attach and before detach; the fingerprints are taken at that
            // point, and the restore must leave them unchanged.
            c.readable(files.fileFor(domain, host));
            readable.push_back(settingsFileFingerprint(files.fileFor(domain, host)));
        }

        KeyboardBridge::detach();
        EXPECT_EQ(sources.currentID(), swedish);
        for (std::size_t i = 0; i < domains.size(); ++i) {
            const auto& [domain, host] = domains[i];
            EXPECT_EQ(settingsFileFingerprint(files.fileFor(domain, host)), readable[i]) << files.fileFor(domain, host);
            // Each tracked key that the valid text holds reads back as the text has it, on every
            // domain and host.
            for (const auto& key : {"AppleEnabledInputSources", "AppleInputSourceHistory", "UsersOwnKey"})
                EXPECT_EQ(files.copyValue(key, domain, host), users.at(key)) << domain << " " << key;
            // `AppleSelectedInputSources` is expected absent from every domain after the restore.
            EXPECT_EQ(files.copyValue("AppleSelectedInputSources", domain, host), std::nullopt);
        }
        EXPECT_FALSE(log.contains("Failed to synchronize preferences"));
        platform::setKeyboardPlatform(&platform);
        std::filesystem::remove_all(root);
    }
}

// Another writer changes the captured keys while the exam runs, in the domain the run
// wrote and in those it did not touch: it removes some, gives others a value of its own
// and adds a key of its own. The restore writes every captured value back over what each
// file holds then, and the other writer's own key stays.
TEST_F(KeyboardBridgeSetupTest, CapturedValuesAreWrittenBackOverWhatAnotherWriterDidDuringTheExam) {
    sources.install(finnish, false);
    sources.install(swedish, true);
    const auto root = makeTemporaryDirectory("ombrix-keyboard-preferences");
    platform::FilePreferenceDomains files{root, "host-1"};
    platform::UserDefaultsSuites fileSuites{files};
    platform::KeyboardPlatform filePlatform{&sources, &files, &fileSuites, &inputMenu};
    platform::setKeyboardPlatform(&filePlatform);
    // The keys tracked per domain; each user file below gets one value for each of them plus a key
    // of its own.
    const std::vector<std::pair<std::string, std::vector<std::string>>> capturedKeys{
        {hiToolbox,
         {"AppleCurrentKeyboardLayoutInputSourceID", "AppleEnabledInputSources", "AppleInputSourceHistory",
          "AppleSelectedInputSources"}},
        {inputSourcesDomain, {"AppleEnabledThirdPartyInputSources"}}};
    struct File {
        std::filesystem::path path;
        std::vector<std::string> keys;
        nlohmann::json expected;
    };
    std::vector<File> userFiles;
    for (auto host : {PreferencesHost::any, PreferencesHost::current}) {
        for (const auto& [domain, keys] : capturedKeys) {
            nlohmann::json values{{"UsersOwnKey", 1.5}};
            for (const auto& key : keys) values[key] = nlohmann::json::array({"the user's " + key});
            userFiles.push_back({files.fileFor(domain, host), keys, values});
            writeSettingsText(userFiles.back().path, values.dump());
        }
    }
    auto readJson = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        return nlohmann::json::parse(in);
    };
    sources.setCurrent(swedish);
    platform::LogCapture log;

    KeyboardBridge::attach(bridge);
    ASSERT_TRUE(KeyboardBridge::preferencesModified());
    // One element from the user plus the four registration entries appended by attach.
    ASSERT_EQ(readJson(userFiles[0].path).at("AppleEnabledInputSources").size(), 5u);
    for (auto& file : userFiles) {
        auto values = readJson(file.path);
        // The other writer erases the even-indexed keys and overwrites the odd-indexed ones. For
        // HIToolbox, keys 0 and 2 are erased and 1 and 3 are overwritten; inputsources' only key
        // is erased.
        for (std::size_t i = 0; i < file.keys.size(); ++i) {
            if (i % 2 == 0)
                values.erase(file.keys[i]);
            else
                values[file.keys[i]] = "another writer's";
        }
        values["OtherWritersKey"] = true;
        writeSettingsText(file.path, values.dump());
        // The expected content after restore: every captured value back as first written, the
        // user's own key kept, plus the other writer's new key.
        file.expected["OtherWritersKey"] = true;
    }

    KeyboardBridge::detach();
    EXPECT_EQ(sources.currentID(), swedish);
    for (const auto& file : userFiles) EXPECT_EQ(readJson(file.path), file.expected) << file.path;
    EXPECT_FALSE(log.contains("Failed to synchronize preferences"));
    platform::setKeyboardPlatform(&platform);
    std::filesystem::remove_all(root);
}

}  // namespace
