/*
 * Tests the battery bridge against in-memory power sources. It checks how a level and a charging
 * flag are picked from the power-source list, which page queries and events the bridge offers once
 * attached, and how it waits for its first reading. Each test fills sources.info, attaches the
 * bridge to a PageBridgeRecorder's bridge, and drives the manual main loop so replies and change
 * events arrive. Changes are pushed through sources.change. The first answer can be held back with
 * holdFirstAnswer and released with giveFirstAnswer to test the bounded wait.
 */
#include "devices/BatteryBridge.h"

#include "devices/DeviceBridgeTestSupport.h"
#include "platform/core/InMemoryPowerSources.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using platform::PowerSourceDescription;
using platform::PowerSourcesInfo;
using Event = PageBridgeRecorder::Event;

// Builds a description that qualifies by both its Type and its Transport Type. The level is
// current over maximum as a percent, so internalBattery(1, 4) reads as 25.
PowerSourceDescription internalBattery(std::int64_t current, std::int64_t maximum) {
    return {{"Type", std::string("InternalBattery")},
            {"Transport Type", std::string("Internal")},
            {"Current Capacity", current},
            {"Max Capacity", maximum}};
}

// The providing type comes after the list, in the field order PowerSourcesInfo is built with. In
// these tests "AC Power" goes with charging true and "Battery Power" with false.
PowerSourcesInfo onPower(std::string providing, std::vector<std::optional<PowerSourceDescription>> sources) {
    return PowerSourcesInfo{std::move(sources), std::move(providing)};
}

class BatteryBridgeTest : public testing::Test {
protected:
    // Installs the in-memory sources for the bridge to read; sources is a member, so it outlives
    // every call made in the test body.
    BatteryBridgeTest() { platform::setPowerSources(&sources); }
    // Detaches before uninstalling the sources, so the bridge releases its change notification
    // through the same sources the tests count with liveNotificationCount.
    ~BatteryBridgeTest() override {
        BatteryBridge::detach();
        platform::setPowerSources(nullptr);
    }

    // replied tells "no reply yet" apart from a reply whose text is empty, which is how a query
    // without a handler is answered.
    struct Reply {
        bool replied = false;
        std::optional<std::string> text;
    };
    // One page message, handed to the main loop without waiting for its reply.
    std::shared_ptr<Reply> send(KioskBridge& bridge, const std::string& message) {
        // Shared with the callback, so a reply that comes after send returns still has somewhere
        // to land and the test can inspect it later.
        auto reply = std::make_shared<Reply>();
        bridge.didReceiveScriptMessage(true, message, [reply](std::optional<std::string> text) {
            reply->replied = true;
            reply->text = std::move(text);
        });
        // Only work already queued runs, so a query waiting for the first reading stays
        // unanswered; PageBridgeRecorder::ask would instead keep looping until a reply or its time
        // limit.
        mainLoop.loop().runUntilIdle();
        return reply;
    }

    // Declared first so it is destroyed last, after the recorder that holds a reference to it.
    ScopedManualLoop mainLoop;
    ScopedTracing tracing;
    platform::InMemoryPowerSources sources;
    PageBridgeRecorder page{mainLoop};
};

// Each case sets the sources and calls readBatteryState directly, without attaching. 4523 of 5000
// is 90.46 percent, which rounds to 90; 4975 of 5000 is exactly 99.5 and rounds to 100. Percents
// above 100 or below 0, including INT64_MAX over 1, are limited to that range. A description is
// skipped when its type is UPS, when it is empty or absent, when a capacity is text, or when its
// maximum is 0; the first one left wins.
TEST_F(BatteryBridgeTest, LevelIsTheRoundedLimitedPercentOfTheFirstQualifyingBattery) {
    struct Case {
        const char* what;
        std::optional<PowerSourcesInfo> info;
        std::optional<BatteryBridge::BatteryState> expected;
    };
    // A UPS is skipped even though its capacities alone would give 50.
    const PowerSourceDescription ups{{"Type", std::string("UPS")}, {"Current Capacity", std::int64_t{1}},
                                     {"Max Capacity", std::int64_t{2}}};
    // Has no Type key: it qualifies through its Internal transport, and 30 of 60 gives 50.
    const PowerSourceDescription byTransport{{"Transport Type", std::string("Internal")},
                                             {"Current Capacity", std::int64_t{30}},
                                             {"Max Capacity", std::int64_t{60}}};
    const PowerSourceDescription textCapacity{{"Type", std::string("InternalBattery")},
                                              {"Current Capacity", std::string("50")},
                                              {"Max Capacity", std::int64_t{100}}};
    const Case cases[] = {
        {"4523 of 5000", onPower("Battery Power", {internalBattery(4523, 5000)}), BatteryBridge::BatteryState{90, false}},
        {"99.5 rounds up", onPower("Battery Power", {internalBattery(4975, 5000)}), BatteryBridge::BatteryState{100, false}},
        {"above full", onPower("AC Power", {internalBattery(5100, 5000)}), BatteryBridge::BatteryState{100, true}},
        {"empty", onPower("AC Power", {internalBattery(0, 5000)}), BatteryBridge::BatteryState{0, true}},
        {"negative current", onPower("AC Power", {internalBattery(-7, 5000)}), BatteryBridge::BatteryState{0, true}},
        {"huge current", onPower("AC Power", {internalBattery(INT64_MAX, 1)}), BatteryBridge::BatteryState{100, true}},
        {"maximum 0 is no battery", onPower("AC Power", {internalBattery(10, 0)}), std::nullopt},
        {"maximum 0 skipped for the next", onPower("AC Power", {internalBattery(10, 0), internalBattery(1, 4)}),
         BatteryBridge::BatteryState{25, true}},
        {"first of two batteries", onPower("Battery Power", {internalBattery(1, 2), internalBattery(1, 4)}),
         BatteryBridge::BatteryState{50, false}},
        {"UPS and no description skipped", onPower("Battery Power", {ups, std::nullopt, byTransport}),
         BatteryBridge::BatteryState{50, false}},
        {"capacity as text skipped", onPower("AC Power", {textCapacity}), std::nullopt},
        {"empty description", onPower("AC Power", {PowerSourceDescription{}}), std::nullopt},
        {"unreadable providing type counts as charging", PowerSourcesInfo{{{internalBattery(1, 2)}}, std::nullopt},
         BatteryBridge::BatteryState{50, true}},
        {"no list", PowerSourcesInfo{std::nullopt, "AC Power"}, std::nullopt},
        {"empty list", onPower("AC Power", {}), std::nullopt},
        {"no information", std::nullopt, std::nullopt},
    };
    // sources.info is overwritten each round, so no case depends on the one before.
    for (const auto& c : cases) {
        sources.info = c.info;
        EXPECT_EQ(BatteryBridge::readBatteryState(), c.expected) << c.what;
    }
}

TEST_F(BatteryBridgeTest, QueriesAnswerTheCachedStateFromTheWorkerPool) {
    sources.info = onPower("AC Power", {internalBattery(4523, 5000)});
    // attach makes the first reading itself, so the handlers exist and answer before any change
    // notification arrives.
    BatteryBridge::attach(page.bridge);
    EXPECT_EQ(page.ask(R"(["getBatteryLevel"])"), "90");
    EXPECT_EQ(page.ask(R"(["getBatteryCharging"])"), "true");
    // A query carrying an argument does not get the level: the empty reply comes back instead.
    EXPECT_EQ(page.ask(R"(["getBatteryLevel",1])"), std::nullopt);
}

TEST_F(BatteryBridgeTest, WithoutABatteryNothingIsRegisteredOrFollowed) {
    // A maximum of 0 means no battery, so attach registers neither query and subscribes to no
    // change notification.
    sources.info = onPower("AC Power", {internalBattery(10, 0)});
    BatteryBridge::attach(page.bridge);
    EXPECT_FALSE(page.bridge->hasQueryHandler("getBatteryLevel"));
    EXPECT_FALSE(page.bridge->hasQueryHandler("getBatteryCharging"));
    EXPECT_EQ(sources.liveNotificationCount(), 0u);
    EXPECT_EQ(page.ask(R"(["getBatteryLevel"])"), std::nullopt);
    // Even a change that now shows a real battery produces no event, because nothing follows the
    // sources.
    sources.change(onPower("AC Power", {internalBattery(1, 2)}));
    mainLoop.loop().runUntilIdle();
    EXPECT_TRUE(page.events.empty());
}

TEST_F(BatteryBridgeTest, ChangesSendTheLevelEventFirstAndOnlyWhatChanged) {
    // Starts full and charging; each later expectation is the difference from the last reported
    // state.
    sources.info = onPower("AC Power", {internalBattery(100, 100)});
    BatteryBridge::attach(page.bridge);

    sources.change(onPower("Battery Power", {internalBattery(100, 100)}));  // unplugged, still full
    mainLoop.loop().runUntilIdle();
    // Only the charging flag changed, so only its event is sent.
    EXPECT_EQ(page.events, (std::vector<Event>{{"BatteryChargingChanged", JsonValue::array({false})}}));

    page.events.clear();
    sources.change(onPower("AC Power", {internalBattery(80, 100)}));  // both change at once
    mainLoop.loop().runUntilIdle();
    // When both change, the level event comes before the charging one.
    EXPECT_EQ(page.events, (std::vector<Event>{{"BatteryLevelChanged", JsonValue::array({80})},
                                               {"BatteryChargingChanged", JsonValue::array({true})}}));

    page.events.clear();
    sources.change(onPower("AC Power", {internalBattery(80, 100)}));  // nothing changed
    // A change with no information leaves the cached state untouched, so no event is sent and the
    // query still answers 80.
    sources.change(std::nullopt);                                      // battery gone: cache kept
    mainLoop.loop().runUntilIdle();
    EXPECT_TRUE(page.events.empty());
    EXPECT_EQ(page.ask(R"(["getBatteryLevel"])"), "80");
}

TEST_F(BatteryBridgeTest, AQueryWithoutNotificationsStillAnswers) {
    // With notifications unavailable, attach still reads once and registers both queries.
    sources.notificationsAvailable = false;
    sources.info = onPower("Battery Power", {internalBattery(1, 4)});
    BatteryBridge::attach(page.bridge);
    EXPECT_EQ(page.ask(R"(["getBatteryLevel"])"), "25");
    EXPECT_EQ(page.ask(R"(["getBatteryCharging"])"), "false");
}

TEST_F(BatteryBridgeTest, AfterDetachNoEventsAndQueriesAnswerTheLastKnownState) {
    sources.info = onPower("Battery Power", {internalBattery(1, 4)});
    BatteryBridge::attach(page.bridge);
    // detach releases the change notification but keeps the cached state and the handlers.
    BatteryBridge::detach();
    EXPECT_EQ(sources.liveNotificationCount(), 0u);
    sources.change(onPower("AC Power", {internalBattery(3, 4)}));
    mainLoop.loop().runUntilIdle();
    EXPECT_TRUE(page.events.empty());
    // 1 of 4 on battery power, read at attach, gives 25 and false, even though the sources now say
    // 3 of 4 on AC.
    EXPECT_EQ(page.ask(R"(["getBatteryLevel"])"), "25");
    EXPECT_EQ(page.ask(R"(["getBatteryCharging"])"), "false");
}

TEST_F(BatteryBridgeTest, ASecondAttachReplacesTheFirst) {
    sources.info = onPower("Battery Power", {internalBattery(1, 4)});
    BatteryBridge::attach(page.bridge);
    PageBridgeRecorder second{mainLoop};
    // Only one change notification stays live after the second attach, and events go to the second
    // page only.
    BatteryBridge::attach(second.bridge);
    EXPECT_EQ(sources.liveNotificationCount(), 1u);
    sources.change(onPower("Battery Power", {internalBattery(2, 4)}));
    mainLoop.loop().runUntilIdle();
    EXPECT_TRUE(page.events.empty());
    // 2 of 4 gives 50; the charging flag stays false, so only the level event is sent.
    EXPECT_EQ(second.events, (std::vector<Event>{{"BatteryLevelChanged", JsonValue::array({50})}}));
}

// UPower answers over the bus some time after attach. A query sent before its first
// answer waits for it, holding no thread, and is answered from it: by the handlers when
// it found a battery, else as a query without a handler (the empty reply, no span).
TEST_F(BatteryBridgeTest, AQueryBeforeTheFirstReadingIsAnsweredFromIt) {
    // firstReading is what the held answer carries; level and charging are the expected reply
    // texts, empty when no battery is found.
    struct Case {
        const char* what;
        std::optional<PowerSourcesInfo> firstReading;
        std::optional<std::string> level;
        std::optional<std::string> charging;
    };
    const Case cases[] = {
        {"a battery", onPower("Battery Power", {internalBattery(4523, 5000)}), "90", "false"},
        {"no battery", onPower("AC Power", {}), std::nullopt, std::nullopt},
        {"no information", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Spans are cleared per case so the count below covers only this case's queries.
        tracing.processor().clear();
        sources.info = std::nullopt;
        // The answer to attach's read is held until giveFirstAnswer, so both queries below find no
        // reading yet.
        sources.holdFirstAnswer();
        PageBridgeRecorder fresh{mainLoop};
        BatteryBridge::attach(fresh.bridge);
        auto level = send(*fresh.bridge, R"(["getBatteryLevel"])");
        auto charging = send(*fresh.bridge, R"(["getBatteryCharging"])");
        // One millisecond short of the wait bound, neither query may be answered yet.
        mainLoop.loop().advanceBy(BatteryBridge::firstReadingWait - std::chrono::milliseconds(1));
        EXPECT_FALSE(level->replied) << c.what;
        EXPECT_FALSE(charging->replied) << c.what;

        // The held answer carries whatever sources.info holds at the moment it is given.
        sources.info = c.firstReading;
        sources.giveFirstAnswer();
        // runUntil keeps running the loop until both replies are in, failing the case if they
        // never come.
        ASSERT_TRUE(mainLoop.loop().runUntil([&] { return level->replied && charging->replied; })) << c.what;
        EXPECT_EQ(level->text, c.level) << c.what;
        EXPECT_EQ(charging->text, c.charging) << c.what;
        // The handlers are registered only when the first reading found a battery.
        EXPECT_EQ(fresh.bridge->hasQueryHandler("getBatteryLevel"), c.level.has_value()) << c.what;
        // Two query spans when both went to handlers; none when they were answered as queries
        // without a handler.
        EXPECT_EQ(tracing.processor().spansNamed("KioskBridge.Query").size(), c.level ? 2u : 0u) << c.what;
        // Nothing is left to end the wait later.
        EXPECT_EQ(mainLoop.loop().pendingTimerCount(), 0u) << c.what;
        // Each case ends detached, before the next recorder is made.
        BatteryBridge::detach();
    }
}

// Without a first reading within the bound, the waiting queries, and those that come
// after it, get the answer of a machine without a battery; a reading that comes later
// still attaches, and later queries are answered from it.
TEST_F(BatteryBridgeTest, WithoutAFirstReadingWithinTheBoundQueriesAnswerAsWithoutABattery) {
    // No answer is given within the bound here, so only the wait's own timer can end it.
    sources.holdFirstAnswer();
    BatteryBridge::attach(page.bridge);
    auto waiting = send(*page.bridge, R"(["getBatteryLevel"])");
    EXPECT_FALSE(waiting->replied);
    // Advancing by exactly firstReadingWait reaches the bound, where the previous test's
    // one-millisecond shortfall did not.
    mainLoop.loop().advanceBy(BatteryBridge::firstReadingWait);
    mainLoop.loop().runUntilIdle();
    EXPECT_TRUE(waiting->replied);
    EXPECT_EQ(waiting->text, std::nullopt);
    // A query after the bound is answered at once, inside send, with the empty reply.
    auto after = send(*page.bridge, R"(["getBatteryCharging"])");
    EXPECT_TRUE(after->replied);
    EXPECT_EQ(after->text, std::nullopt);
    // No query span, since both replies came from no handler.
    EXPECT_TRUE(tracing.processor().spansNamed("KioskBridge.Query").empty());

    sources.info = onPower("AC Power", {internalBattery(1, 4)});
    // The late answer still attaches: the handlers are registered and the change notification is
    // followed.
    sources.giveFirstAnswer();
    EXPECT_EQ(page.ask(R"(["getBatteryLevel"])"), "25");
    sources.change(onPower("AC Power", {internalBattery(2, 4)}));
    mainLoop.loop().runUntilIdle();
    // AC Power stays charging, so going from 1 of 4 to 2 of 4 sends only the level event, 50.
    EXPECT_EQ(page.events, (std::vector<Event>{{"BatteryLevelChanged", JsonValue::array({50})}}));
}

// A detach, or a second attach, while the first reading is awaited ends the wait: the
// waiting query gets its answer, and the late reading attaches nothing.
TEST_F(BatteryBridgeTest, ADetachWhileTheFirstReadingIsAwaitedEndsTheWait) {
    sources.holdFirstAnswer();
    BatteryBridge::attach(page.bridge);
    auto waiting = send(*page.bridge, R"(["getBatteryLevel"])");
    // detach ends the wait at once rather than at the bound.
    BatteryBridge::detach();
    mainLoop.loop().runUntilIdle();
    EXPECT_TRUE(waiting->replied);
    EXPECT_EQ(waiting->text, std::nullopt);
    // The timer for the bound went away with the wait.
    EXPECT_EQ(mainLoop.loop().pendingTimerCount(), 0u);

    sources.info = onPower("AC Power", {internalBattery(1, 4)});
    sources.giveFirstAnswer();
    mainLoop.loop().runUntilIdle();
    // The answer that arrives after detach registers no handler and subscribes to nothing.
    EXPECT_FALSE(page.bridge->hasQueryHandler("getBatteryLevel"));
    EXPECT_EQ(sources.liveNotificationCount(), 0u);
}

}  // namespace
