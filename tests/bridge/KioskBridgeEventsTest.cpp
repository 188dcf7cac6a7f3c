/*
 * Checks how KioskBridge::notifyClient passes events to the page. Each call records a
 * "KioskBridge.NotifyClient" span at once, but the notifier runs only later, on the main thread,
 * when the manual loop is drained. installNotifier appends each delivered type and payload to
 * delivered, so a test can compare what arrived with the span's attributes. An event sent while no
 * notifier is set is lost, even if a notifier is installed before the loop runs. Its span reports
 * the missing notifier instead of carrying the payload.
 */
#include "bridge/KioskBridge.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using tracing::findAttribute;

// Holds its own copies of one notifier call's type and payload, so they outlive the callback's
// arguments.
struct Delivered {
    std::string type;
    JsonValue payload;
};

class KioskBridgeEventsTest : public testing::Test {
protected:
    // Members are built in declaration order, so the manual loop and tracing are in place before
    // KioskBridge::create runs in the initializer of bridge below.
    ScopedManualLoop mainLoop;
    ScopedTracing tracing;
    std::shared_ptr<KioskBridge> bridge = KioskBridge::create();
    std::vector<Delivered> delivered;

    void installNotifier() {
        bridge->setNotifier([this](const std::string& type, const JsonValue& payload) {
            // Because this check sits inside the callback, every delivery in every test also
            // asserts that it happened on the main thread.
            EXPECT_TRUE(platform::isMainThread());
            delivered.push_back({type, payload});
        });
    }
};

TEST_F(KioskBridgeEventsTest, AnEventBeforeTheNotifierExistsIsDroppedForGood) {
    // This event is sent before installNotifier, and nothing arrives even after the loop drains.
    bridge->notifyClient("BatteryLevelChanged", JsonValue::array({57}));
    installNotifier();
    mainLoop.loop().runUntilIdle();
    EXPECT_TRUE(delivered.empty());

    auto spans = tracing.processor().spansNamed("KioskBridge.NotifyClient");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].status, tracing::StatusCode::Ok);
    EXPECT_EQ(findAttribute(spans[0].attributes, "kiosk.notify_client.type")->asString(), "BatteryLevelChanged");
    // The span still ends with Ok status, reports the missing notifier as a boolean attribute and
    // leaves the payload attribute out.
    EXPECT_TRUE(findAttribute(spans[0].attributes, "kiosk.notify_client.notifier_missing")->asBool());
    EXPECT_EQ(findAttribute(spans[0].attributes, "kiosk.notify_client.payload"), nullptr);
}

TEST_F(KioskBridgeEventsTest, AnEventGoesToTheNotifierLaterAndItsSpanCarriesThePrettyPayload) {
    installNotifier();
    const auto payload = JsonValue::array({57});
    bridge->notifyClient("BatteryLevelChanged", payload);
    // The span has ended before the page receives anything.
    EXPECT_TRUE(delivered.empty());
    auto spans = tracing.processor().spansNamed("KioskBridge.NotifyClient");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].status, tracing::StatusCode::Ok);
    // The payload is recorded pretty-printed with a two-space indent, so the one-element array
    // [57] becomes a bracket, a newline, two spaces and 57, a newline and a closing bracket.
    EXPECT_EQ(findAttribute(spans[0].attributes, "kiosk.notify_client.payload")->asString(), "[\n  57\n]");
    // When a notifier is present this attribute is absent, not false.
    EXPECT_EQ(findAttribute(spans[0].attributes, "kiosk.notify_client.notifier_missing"), nullptr);

    mainLoop.loop().runUntilIdle();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].type, "BatteryLevelChanged");
    EXPECT_EQ(delivered[0].payload, payload);
}

TEST_F(KioskBridgeEventsTest, APayloadThatCannotBeWrittenIsMarkedUnknownAndStillDelivered) {
    installNotifier();
    // NaN has no JSON spelling, so writing the payload for the span fails, which gives "unknown",
    // while the span stays Ok and the event is still delivered.
    const auto payload = JsonValue::array({std::numeric_limits<double>::quiet_NaN()});
    bridge->notifyClient("BrightnessChanged", payload);
    mainLoop.loop().runUntilIdle();

    auto span = tracing.processor().spansNamed("KioskBridge.NotifyClient").at(0);
    EXPECT_EQ(findAttribute(span.attributes, "kiosk.notify_client.payload")->asString(), "unknown");
    EXPECT_EQ(span.status, tracing::StatusCode::Ok);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].type, "BrightnessChanged");
}

TEST_F(KioskBridgeEventsTest, EventsReachThePageInTheOrderTheyWereSent) {
    installNotifier();
    // Three events are queued back to back before the loop runs, and delivery must keep send
    // order, so delivered[i] holds level i + 1.
    for (int level = 1; level <= 3; ++level) bridge->notifyClient("BatteryLevelChanged", JsonValue::array({level}));
    mainLoop.loop().runUntilIdle();
    ASSERT_EQ(delivered.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(delivered[i].payload, JsonValue::array({i + 1}));
}

}  // namespace
