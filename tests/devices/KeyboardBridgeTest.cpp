/*
 * Tests the bridge's fixed layout table and its id mapping, the `getKeyboardLayouts` query, the
 * `ActiveKeyboardLayoutChanged` page request, and how the selection observer treats changes made
 * outside the bridge. It also covers detach, the bridge's lifetime and attaching from another
 * thread. The fixture's helpers `registerHandlers`, `layouts`, `requestLayout`, `send` and
 * `reportedLayouts` drive the bridge through its registered handlers and read the events it
 * reports back. Table-driven tests install a fresh platform per case and reinstall the fixture's
 * at the end.
 */
#include "devices/KeyboardFixture.h"

#include "platform/core/EventLoop.h"

#include <atomic>
#include <thread>

namespace {

using KeyboardBridgeTest = KeyboardFixture;

// Twelve rows: eight standard ones without bundle fields, then four custom ones whose single id is
// the bundle prefix plus a suffix and equals the bundle id.
TEST_F(KeyboardBridgeTest, TableHoldsTwelveRowsInTheirFixedOrder) {
    const auto& table = KeyboardBridge::allowedLayouts();
    ASSERT_EQ(table.size(), 12u);
    // The English row lists US before ABC; that order decides which id is selected and reported
    // for the row.
    EXPECT_EQ(table[2].ids, (std::vector<std::string>{us, abc}));
    EXPECT_EQ(table[6].displayNames.at("fi-FI"), "Ven\u00e4j\u00e4");
    const auto& prefix = KeyboardBridge::layoutBundlePrefix();
    ASSERT_FALSE(prefix.empty());
    // The prefix ends with a dot, so prefix + "keyboardlayout.vostel" forms a complete dotted id.
    EXPECT_EQ(prefix.back(), '.');
    const std::pair<std::string, std::int64_t> custom[] = {
        {"keyboardlayout.vostel", -28001}, {"keyboardlayout.smn", -28003},
        {"keyboardlayout.sms", -28004}, {"keyboardlayout.sms2", -28005}};
    for (std::size_t row = 0; row < 12; ++row) {
        const auto& layout = table[row];
        EXPECT_EQ(layout.isCustom, row >= 8) << row;
        EXPECT_EQ(layout.displayNames.size(), 3u) << row;
        if (row < 8) {
            EXPECT_FALSE(layout.bundleID || layout.keyboardLayoutID || layout.keyboardLayoutName) << row;
            continue;
        }
        EXPECT_EQ(layout.ids, std::vector<std::string>{prefix + custom[row - 8].first});
        EXPECT_EQ(layout.bundleID, layout.ids.front());
        EXPECT_EQ(layout.keyboardLayoutID, custom[row - 8].second);
    }
    EXPECT_EQ(table[11].keyboardLayoutName, "SkoltSamiWin22");
}

// An id in a table row maps to that row's first id, so ABC maps to US. Any other id, including a
// custom one, an unknown one or the empty string, maps to itself.
TEST_F(KeyboardBridgeTest, CanonicalIdIsTheFirstIdOfTheRowOrTheIdItself) {
    const std::pair<std::string, std::string> cases[] = {
        {abc, us},
        {us, us},
        {finnish, finnish},
        {"com.apple.keylayout.Dvorak", "com.apple.keylayout.Dvorak"},
        {KeyboardBridge::layoutBundlePrefix() + "keyboardlayout.sms2",
         KeyboardBridge::layoutBundlePrefix() + "keyboardlayout.sms2"},
        {"", ""},
    };
    for (const auto& [id, canonical] : cases) EXPECT_EQ(KeyboardBridge::canonicalLayoutID(id), canonical) << id;
}

TEST_F(KeyboardBridgeTest, QueryAnswersInstalledRowsInTableOrderWithTheActiveOneMarked) {
    registerHandlers();
    sources.install(german);
    sources.install(abc);
    sources.install(finnish);
    // The custom layout counts only through its bundle: an input source with its id alone is not enough.
    sources.install(KeyboardBridge::layoutBundlePrefix() + "keyboardlayout.vostel");
    installCustom("keyboardlayout.smn");
    sources.setCurrent(abc);

    auto answer = layouts();
    ASSERT_TRUE(answer.isArray());
    std::vector<std::string> ids;
    std::vector<std::string> active;
    for (const auto& entry : answer.asArray()) {
        ASSERT_EQ(entry.asObject().size(), 4u);
        ids.push_back(entry.asObject().at("id").asString());
        if (entry.asObject().at("active").asBool()) active.push_back(ids.back());
    }
    // Rows appear in table order, whatever the install order, and each row under its first id.
    EXPECT_EQ(ids, (std::vector<std::string>{finnish, us, german,
                                             KeyboardBridge::layoutBundlePrefix() + "keyboardlayout.smn"}));
    // ABC current and now recorded: the English row is the active one, under the US id.
    EXPECT_EQ(active, std::vector<std::string>{us});
    // The record keeps the id actually current (ABC), while the answer marks the row by its first
    // id (US).
    EXPECT_EQ(KeyboardBridge::activeLayoutID(), abc);
    EXPECT_EQ(answer.asArray().at(0), JsonValue::object({{"id", finnish},
                                                         {"displayNames", JsonValue::object({{"fi-FI", "Suomi"},
                                                                                             {"sv-FI", "Finska"},
                                                                                             {"en-FI", "Finnish"}})},
                                                         {"displayName", "Suomi"},
                                                         {"active", false}}));
}

// With nothing installed the answer is an empty list. With no current source nothing is active and
// nothing is recorded.
TEST_F(KeyboardBridgeTest, QueryWithoutCurrentSourceOrRecordMarksNoRowAndEmptyMachineAnswersEmptyList) {
    registerHandlers();
    EXPECT_EQ(layouts(), JsonValue::array());
    sources.install(finnish);
    auto answer = layouts();
    ASSERT_EQ(answer.asArray().size(), 1u);
    EXPECT_FALSE(answer.asArray()[0].asObject().at("active").asBool());
    EXPECT_EQ(KeyboardBridge::activeLayoutID(), std::nullopt);
}

// Finnish is recorded; when the query finds Swedish current, it first selects Finnish again and
// then answers with Finnish marked active.
TEST_F(KeyboardBridgeTest, QueryRevertsAnOutsideChangeNotYetHandled) {
    registerHandlers();
    sources.install(finnish);
    sources.install(swedish);
    sources.setCurrent(finnish);
    layouts();  // records Finnish
    sources.setCurrent(swedish);
    auto answer = layouts();
    EXPECT_EQ(sources.currentID(), finnish);
    EXPECT_TRUE(answer.asArray()[0].asObject().at("active").asBool());
    EXPECT_FALSE(answer.asArray()[1].asObject().at("active").asBool());
}

struct PageRequestCase {
    std::string name;
    std::vector<platform::InputSource> installed;
    std::string requested;
    std::vector<std::pair<std::string, platform::InputSourceStatus>> selectFailures;
    std::vector<std::string> expectedCalls;  // selections made
    std::optional<std::string> expectedRecord;
    std::vector<std::string> expectedEvents;
    std::string expectedLog;
};

// Each case checks which sources a page request selects, what is recorded, what is reported and
// what is logged. In "only ABC installed", a request for US selects ABC, records ABC and reports
// US, the row's first id. A failed selection stops at the first candidate and records nothing.
TEST_F(KeyboardBridgeTest, PageRequestSelectsRecordsAndReports) {
    const auto vostel = KeyboardBridge::layoutBundlePrefix() + "keyboardlayout.vostel";
    const PageRequestCase cases[] = {
        {"ABC asks for the English row: US first", {{us, {}}, {abc, {}}}, abc, {}, {"select " + us}, us, {us}, ""},
        {"only ABC installed", {{abc, {}}}, us, {}, {"select " + abc}, abc, {us}, ""},
        {"an id outside the table", {{"com.example.Dvorak", {}}}, "com.example.Dvorak", {},
         {"select com.example.Dvorak"}, "com.example.Dvorak", {"com.example.Dvorak"}, ""},
        {"no source", {{finnish, {}}}, german, {}, {}, std::nullopt, {},
         "[keyboard] error: setActiveLayout: no source found for com.apple.keylayout.German"},
        {"custom layout through its bundle", {{"some.source", vostel}}, vostel, {}, {"select some.source"},
         "some.source", {"some.source"}, ""},
        {"custom layout without bundle, through its input-source id", {{vostel, {}}}, vostel, {},
         {"select " + vostel}, vostel, {vostel}, ""},
        {"failed selection tries no further candidate", {{us, {}}, {abc, {}}}, abc, {{us, -50}}, {"select " + us},
         std::nullopt, {}, "[keyboard] error: TISSelectInputSource failed for com.apple.keylayout.US: -50"},
        {"failed bundle selection logs the bundle id", {{"some.source", vostel}}, vostel, {{"some.source", -1}},
         {"select some.source"}, std::nullopt, {}, "TISSelectInputSource failed for " + vostel + ": -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::InMemoryInputSources fresh;
        platform::KeyboardPlatform freshPlatform{&fresh, &preferences, &suites, &inputMenu};
        platform::setKeyboardPlatform(&freshPlatform);
        KeyboardBridge::resetState();
        events.clear();
        for (const auto& source : c.installed) fresh.install(source);
        for (const auto& [id, status] : c.selectFailures) fresh.failSelect(id, status);
        platform::LogCapture log;
        // Attach registers the handlers but also runs set-up; the reset and cleared calls
        // afterwards keep set-up's selections and events out of the request's results.
        KeyboardBridge::attach(bridge);  // registers the handlers
        mainLoop.loop().runUntilIdle();
        fresh.clearCalls();
        KeyboardBridge::resetState();
        events.clear();

        requestLayout(c.requested);

        std::vector<std::string> selections;
        for (const auto& call : fresh.calls())
            if (call.starts_with("select ")) selections.push_back(call);
        EXPECT_EQ(selections, c.expectedCalls);
        EXPECT_EQ(KeyboardBridge::activeLayoutID(), c.expectedRecord);
        // The request's own event, then the observer's for the same selection.
        auto reported = reportedLayouts();
        EXPECT_EQ(reported.empty(), c.expectedEvents.empty());
        // The request and the observer may both report; each event must carry the case's id.
        for (const auto& id : reported) EXPECT_EQ(id, c.expectedEvents.front());
        // The reset cleared the flag, so only a successful selection made by the request sets it
        // again.
        EXPECT_EQ(KeyboardBridge::preferencesModified(), !c.expectedCalls.empty() && c.expectedRecord.has_value());
        if (!c.expectedLog.empty()) {
            EXPECT_TRUE(log.contains(c.expectedLog)) << testing::PrintToString(log.lines());
        }
        KeyboardBridge::detach();
        mainLoop.loop().runUntilIdle();
    }
    platform::setKeyboardPlatform(&platform);
}

// An argument that is a number, a boolean or missing makes no source call and reports nothing; a
// valid request afterwards still works.
TEST_F(KeyboardBridgeTest, PageArgumentThatIsNoTextIsIgnored) {
    sources.install(finnish);
    sources.install(german);
    sources.setCurrent(finnish);
    KeyboardBridge::attach(bridge);
    mainLoop.loop().runUntilIdle();
    events.clear();
    sources.clearCalls();
    send(R"(["ActiveKeyboardLayoutChanged",1])");
    send(R"(["ActiveKeyboardLayoutChanged",true])");
    send(R"(["ActiveKeyboardLayoutChanged"])");
    EXPECT_TRUE(sources.calls().empty());
    EXPECT_TRUE(events.empty());
    requestLayout(german);
    EXPECT_EQ(sources.currentID(), german);
    EXPECT_EQ(reportedLayouts().front(), german);
}

struct OutsideChangeCase {
    std::string name;
    std::string recorded;
    std::string userChoice;
    bool uninstallRecorded;
    bool revertFails;
    std::string expectedCurrent;
    std::string expectedRecord;
    std::string expectedEvent;
};

// A change made outside the bridge is reverted to the record; within the record's row it is kept.
// It is adopted as the new record when the recorded layout is gone or the revert fails. In every
// case the preferences count as modified.
TEST_F(KeyboardBridgeTest, OutsideChangeIsRevertedAcceptedWithinTheRowOrAdopted) {
    const OutsideChangeCase cases[] = {
        {"reverted", finnish, swedish, false, false, finnish, finnish, finnish},
        {"US to ABC stays within the row", us, abc, false, false, abc, us, us},
        {"recorded layout no longer installed: adopted", finnish, swedish, true, false, swedish, swedish, swedish},
        {"revert fails: adopted", finnish, german, false, true, german, german, german},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::InMemoryInputSources fresh;
        platform::KeyboardPlatform freshPlatform{&fresh, &preferences, &suites, &inputMenu};
        platform::setKeyboardPlatform(&freshPlatform);
        // All five are installed and enabled so that both the record and the user's choice can be
        // selected.
        for (const auto& id : {finnish, swedish, us, abc, german}) fresh.install(id, true);
        fresh.setCurrent(c.recorded);
        KeyboardBridge::attach(bridge);
        // Install records Finnish; the case's own record comes from a page request.
        requestLayout(c.recorded);
        ASSERT_EQ(KeyboardBridge::activeLayoutID(), c.recorded);
        mainLoop.loop().runUntilIdle();
        events.clear();
        if (c.uninstallRecorded) fresh.uninstall(c.recorded);
        if (c.revertFails) fresh.failSelect(c.recorded, -25);

        fresh.userSelects(c.userChoice);
        mainLoop.loop().runUntilIdle();

        EXPECT_EQ(fresh.currentID(), c.expectedCurrent);
        EXPECT_EQ(KeyboardBridge::activeLayoutID(), c.expectedRecord);
        ASSERT_FALSE(reportedLayouts().empty());
        for (const auto& id : reportedLayouts()) EXPECT_EQ(id, c.expectedEvent);
        EXPECT_TRUE(KeyboardBridge::preferencesModified());
        KeyboardBridge::detach();
        mainLoop.loop().runUntilIdle();
    }
    platform::setKeyboardPlatform(&platform);
}

// A selection the bridge made itself is reported twice, by the request and later by the observer,
// and is never reverted. A notification with no current source, or with a source without an id,
// reports nothing.
TEST_F(KeyboardBridgeTest, ObserverIgnoresItsOwnSelectionCallAndMissingSource) {
    sources.install(finnish, true);
    sources.install(german, true);
    sources.setCurrent(finnish);
    KeyboardBridge::attach(bridge);
    mainLoop.loop().runUntilIdle();
    events.clear();
    // The bridge's own selection notifies later: it is reported again, nothing reverted.
    requestLayout(german);
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(reportedLayouts(), (std::vector<std::string>{german, german}));
    EXPECT_FALSE(KeyboardBridge::isSelectingInputSource());
    events.clear();
    sources.setCurrent(std::nullopt);
    KeyboardBridge::selectedInputSourceDidChange(bridge);
    sources.setCurrent(platform::InputSource{std::nullopt, std::nullopt});
    KeyboardBridge::selectedInputSourceDidChange(bridge);
    EXPECT_TRUE(events.empty());
}

// After detach, outside changes are neither reverted nor reported. The query handler remains and
// records whatever is then current.
TEST_F(KeyboardBridgeTest, DetachRemovesTheObserverButKeepsTheHandlers) {
    sources.install(finnish, true);
    sources.install(swedish, true);
    sources.setCurrent(finnish);
    KeyboardBridge::attach(bridge);
    EXPECT_EQ(sources.observerCount(), 1u);
    EXPECT_TRUE(bridge->hasQueryHandler("getKeyboardLayouts"));
    EXPECT_TRUE(bridge->hasNotificationHandler("ActiveKeyboardLayoutChanged"));
    KeyboardBridge::detach();
    EXPECT_EQ(sources.observerCount(), 0u);
    EXPECT_FALSE(KeyboardBridge::hasSelectionObserver());
    sources.userSelects(swedish);
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(sources.currentID(), swedish);
    EXPECT_TRUE(events.empty());
    // Still answered after detach: the then current source becomes the record.
    auto answer = layouts();
    EXPECT_TRUE(answer.asArray()[1].asObject().at("active").asBool());
    EXPECT_EQ(KeyboardBridge::activeLayoutID(), swedish);
}

// After detach, resetting the fixture's pointer must expire the bridge, so the handlers and
// observer may hold no owning reference to it.
TEST_F(KeyboardBridgeTest, TheHandlersDoNotKeepTheBridgeAlive) {
    sources.install(finnish, true);
    sources.install(swedish, true);
    sources.setCurrent(finnish);
    KeyboardBridge::attach(bridge);
    requestLayout(swedish);
    EXPECT_EQ(sources.currentID(), swedish);
    EXPECT_EQ(reportedLayouts().back(), swedish);
    KeyboardBridge::detach();
    mainLoop.loop().runUntilIdle();

    std::weak_ptr<KioskBridge> watched = bridge;
    bridge.reset();
    EXPECT_TRUE(watched.expired());
}

// Attach called off the main thread still runs set-up on the main loop; the test spins that loop
// until the caller has returned.
TEST_F(KeyboardBridgeTest, AttachFromAnotherThreadRunsInstallOnTheMainThread) {
    sources.install(finnish, true);
    sources.install(swedish, true);
    sources.setCurrent(swedish);
    std::atomic<bool> attached = false;
    std::thread caller([&] {
        KeyboardBridge::attach(bridge);
        attached = true;
        // Posts an empty task so the waiting main loop wakes up and re-checks `attached`.
        platform::dispatchMain([] {});  // wakes the loop
    });
    EXPECT_TRUE(mainLoop.loop().runUntil([&] { return attached.load(); }));
    caller.join();
    EXPECT_EQ(sources.currentID(), finnish);
    EXPECT_TRUE(KeyboardBridge::hasSelectionObserver());
}

}  // namespace
