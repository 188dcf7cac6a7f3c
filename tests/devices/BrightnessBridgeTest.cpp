/*
 * Tests the brightness bridge against an in-memory display system. It covers conversions between
 * page percents and display fractions, and which displays are read and written. It also covers the
 * fallback to connect services when the display-services library or a symbol is missing, the
 * polling that reports outside changes, and what a set reports back. Each fixture test installs
 * the display system, clears the cached library lookup, attaches the bridge to a recorder's
 * bridge, and drives the manual loop. Page messages go in through post and ask, and brightness
 * events collect in page.events.
 */
#include "devices/BrightnessBridge.h"

#include "devices/DeviceBridgeTestSupport.h"
#include "platform/core/InMemoryDisplaySystem.h"
#include "platform/core/StandardOutput.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Event = PageBridgeRecorder::Event;
using Display = platform::InMemoryDisplaySystem::Display;

// The event the bridge sends to the page, carrying the percent as its only argument.
Event brightnessEvent(int percent) { return {"BrightnessChanged", JsonValue::array({percent})}; }

class BrightnessBridgeTest : public testing::Test {
protected:
    // Forgetting the cached display services makes each test open the library and look up its
    // symbols itself, which the open and lookup counts depend on.
    BrightnessBridgeTest() {
        platform::setDisplaySystem(&displays);
        BrightnessBridge::forgetDisplayServicesForTesting();
    }
    // Detaches and clears the cached lookup so nothing carries over into the next test.
    ~BrightnessBridgeTest() override {
        BrightnessBridge::detach();
        BrightnessBridge::forgetDisplayServicesForTesting();
        platform::setDisplaySystem(nullptr);
    }

    // The manual loop goes first so that the bridge's poll timer leaves before it.
    ScopedManualLoop mainLoop;
    ScopedTracing tracing;
    platform::InMemoryDisplaySystem displays;
    PageBridgeRecorder page{mainLoop};
};

// Halves round away from zero before limiting: 49.5 gives 50, and -0.5 gives -1, which is limited
// to 0. Requests far outside the range, such as 1e300 or 9.3e18, still give 100.
TEST(BrightnessPercentTest, PageRequestsAreRoundedHalvesAwayFromZeroAndLimited) {
    const std::pair<double, int> cases[] = {
        {49.5, 50}, {49.4, 49}, {150, 100}, {-3, 0}, {-0.5, 0}, {100.49, 100},
        {1e300, 100}, {-1e300, 0}, {9.3e18, 100}, {0, 0},
    };
    for (const auto& [wished, percent] : cases) EXPECT_EQ(BrightnessBridge::percentOfRequest(wished), percent) << wished;
}

// percentOfFraction also rounds halves away from zero: 0.125 is 12.5 percent, which gives 13.
// Fractions outside 0 to 1 are limited, and so are percents going the other way.
TEST(BrightnessPercentTest, FractionsAndPercentsConvertInSinglePrecision) {
    const std::pair<float, int> fractions[] = {{0.5f, 50}, {0.0f, 0}, {1.0f, 100}, {1.7f, 100}, {-0.2f, 0}, {0.125f, 13}};
    for (const auto& [fraction, percent] : fractions)
        EXPECT_EQ(BrightnessBridge::percentOfFraction(fraction), percent) << fraction;
    EXPECT_EQ(BrightnessBridge::fractionOfPercent(50), 0.5f);
    EXPECT_EQ(BrightnessBridge::fractionOfPercent(130), 1.0f);
    EXPECT_EQ(BrightnessBridge::fractionOfPercent(-4), 0.0f);
}

TEST_F(BrightnessBridgeTest, ThePageReadsAndSetsTheMainDisplay) {
    // Display 7 is the main display at 0.4, so the first query answers 40.
    displays.displays = {Display{.id = 7, .fraction = 0.4f}};
    displays.mainDisplay = 7;
    BrightnessBridge::attach(page.bridge);
    EXPECT_EQ(page.ask(R"(["getBrightness"])"), "40");

    // 49.5 is rounded to 50 before it is written, so the display gets 0.5 and the event reports
    // 50.
    page.post(R"(["BrightnessChanged",49.5])");
    EXPECT_EQ(displays.displayWrites, (std::vector<std::pair<platform::DisplayId, float>>{{7, 0.5f}}));
    EXPECT_EQ(page.events, std::vector<Event>{brightnessEvent(50)});
    EXPECT_EQ(page.ask(R"(["getBrightness"])"), "50");

    page.events.clear();
    page.post(R"(["BrightnessChanged","50"])");  // not a number: no handler runs
    // -0.5 rounds to -1 and is limited to 0, which is both written and reported.
    page.post(R"(["BrightnessChanged",-0.5])");
    EXPECT_EQ(page.events, std::vector<Event>{brightnessEvent(0)});
}

TEST_F(BrightnessBridgeTest, AControllableDisplayBesideAnUncontrollableMainOneIsReadAndEveryControllableOneSet) {
    // Display 1 is main but cannot change, and display 3 cannot be read; only 2 and 4 are usable.
    displays.displays = {Display{.id = 1, .canChange = false, .fraction = 0.9f},
                         Display{.id = 2, .fraction = 0.3f},
                         Display{.id = 3, .readable = false, .fraction = 0.6f},
                         Display{.id = 4, .fraction = 0.7f}};
    displays.mainDisplay = 1;
    BrightnessBridge::attach(page.bridge);
    // The reading comes from display 2, the first usable one, not from the main display's 0.9.
    EXPECT_EQ(page.ask(R"(["getBrightness"])"), "30");

    page.post(R"(["BrightnessChanged",80])");
    // Every usable display is written, in list order; the main display and the unreadable one are
    // left out.
    EXPECT_EQ(displays.displayWrites, (std::vector<std::pair<platform::DisplayId, float>>{{2, 0.8f}, {4, 0.8f}}));
}

TEST_F(BrightnessBridgeTest, WithoutTheLibraryOrASymbolDisplayConnectServicesAreUsed) {
    struct Case {
        const char* what;
        bool libraryPresent;
        std::set<std::string> missing;
    };
    const Case cases[] = {
        {"no library", false, {}},
        {"no read function", true, {"DisplayServicesGetBrightness"}},
        {"no can-change function", true, {"DisplayServicesCanChangeBrightness"}},
    };
    // Each case forgets the cached lookup so the library's presence and its symbols are checked
    // again.
    for (const auto& c : cases) {
        BrightnessBridge::forgetDisplayServicesForTesting();
        displays.libraryPresent = c.libraryPresent;
        displays.missingSymbols = c.missing;
        displays.displays = {Display{.id = 1, .fraction = 0.9f}};
        // The first service cannot be read, so the reading comes from the second, 0.25, which
        // gives 25.
        displays.connectServices = {{.readable = false, .fraction = 0.1f}, {.fraction = 0.25f}, {.fraction = 0.75f}};
        PageBridgeRecorder fresh{mainLoop};
        BrightnessBridge::attach(fresh.bridge);
        EXPECT_EQ(fresh.ask(R"(["getBrightness"])"), "25") << c.what;

        fresh.post(R"(["BrightnessChanged",60])");
        // Both readable services are written with 0.6.
        EXPECT_FLOAT_EQ(displays.connectServices[1].fraction, 0.6f) << c.what;
        EXPECT_FLOAT_EQ(displays.connectServices[2].fraction, 0.6f) << c.what;
        EXPECT_FLOAT_EQ(displays.connectServices[0].fraction, 0.1f) << c.what;  // unreadable: released, not written
        // No connect service is left open after the query and the set.
        EXPECT_EQ(displays.liveConnectServices, 0u) << c.what;
        EXPECT_EQ(fresh.events, std::vector<Event>{brightnessEvent(60)}) << c.what;
    }
}

TEST_F(BrightnessBridgeTest, TheLibraryIsOpenedAndEachSymbolLookedUpOnce) {
    displays.displays = {Display{.id = 1}};
    BrightnessBridge::attach(page.bridge);
    page.post(R"(["BrightnessChanged",20])");
    // Three seconds of polls after an attach and a set still open the library once and look up
    // three symbols once each.
    mainLoop.loop().advanceBy(std::chrono::seconds(3));
    EXPECT_EQ(displays.libraryOpens, 1);
    EXPECT_EQ(displays.symbolLookups, 3);
}

TEST_F(BrightnessBridgeTest, AnOutsideChangeIsReportedOnceWithinAPoll) {
    displays.displays = {Display{.id = 1, .fraction = 0.5f}};
    BrightnessBridge::attach(page.bridge);
    // Changed outside the bridge, so only a poll can notice it.
    displays.displays[0].fraction = 0.2f;
    // The poll runs once a second: nothing is reported at 999 ms, and the new 20 is reported at
    // 1000 ms.
    mainLoop.loop().advanceBy(std::chrono::milliseconds(999));
    EXPECT_TRUE(page.events.empty());
    mainLoop.loop().advanceBy(std::chrono::milliseconds(1));
    EXPECT_EQ(page.events, std::vector<Event>{brightnessEvent(20)});
    // Later polls see the same value and report nothing more.
    mainLoop.loop().advanceBy(std::chrono::seconds(5));
    EXPECT_EQ(page.events, std::vector<Event>{brightnessEvent(20)});

    // While the display list cannot be read, polls keep the last reading, so the query still
    // answers 20.
    displays.displayListFails = true;  // unreadable polls change nothing
    mainLoop.loop().advanceBy(std::chrono::seconds(2));
    EXPECT_EQ(page.ask(R"(["getBrightness"])"), "20");
}

TEST_F(BrightnessBridgeTest, ASetReportsTheLevelTheDisplaySettlesOn) {
    Display display{.id = 1, .fraction = 0.5f};
    // The display settles on the nearest sixteenth. 33 percent is 0.33, and 0.33 times 16 is 5.28,
    // which rounds to 5; 5/16 is 0.3125, which reads back as 31.
    display.settle = [](float wished) { return std::round(wished * 16.0f) / 16.0f; };  // sixteen steps
    displays.displays = {display};
    BrightnessBridge::attach(page.bridge);
    page.post(R"(["BrightnessChanged",33])");
    EXPECT_EQ(page.events, std::vector<Event>{brightnessEvent(31)});
}

TEST_F(BrightnessBridgeTest, ASetThatFailsEverywhereSendsBackTheBrightnessInForce) {
    // Neither the display nor the connect service accepts a write.
    displays.displays = {Display{.id = 1, .fraction = 0.45f, .settable = false}};
    displays.connectServices = {{.settable = false}};
    BrightnessBridge::attach(page.bridge);
    page.post(R"(["BrightnessChanged",90])");
    // The event carries the brightness still in force, 45, not the 90 that was asked for.
    EXPECT_EQ(page.events, std::vector<Event>{brightnessEvent(45)});
    EXPECT_EQ(page.ask(R"(["getBrightness"])"), "45");
}

TEST_F(BrightnessBridgeTest, ASetWhoseReadBackFailsReportsTheLimitedRequest) {
    displays.displays = {Display{.id = 1, .fraction = 0.45f}};
    BrightnessBridge::attach(page.bridge);
    // Set after attach, so the read at attach still gives 45; after that, every read back is NaN.
    displays.displays[0].settle = [](float) { return std::nanf(""); };  // reads back nothing usable
    page.post(R"(["BrightnessChanged",130])");
    // With no usable read back, the event reports the request limited to the range: 130 becomes
    // 100.
    EXPECT_EQ(page.events, std::vector<Event>{brightnessEvent(100)});
}

TEST_F(BrightnessBridgeTest, WithoutAReadingNothingIsOffered) {
    platform::StandardOutputCapture output;
    // The only display cannot change, so attach finds no reading.
    displays.displays = {Display{.id = 1, .canChange = false}};
    BrightnessBridge::attach(page.bridge);
    EXPECT_EQ(output.count("BrightnessBridge: brightness unavailable, skipping registration"), 1u);
    EXPECT_FALSE(page.bridge->hasQueryHandler("getBrightness"));
    EXPECT_FALSE(page.bridge->hasNotificationHandler("BrightnessChanged"));
    // Three seconds pass and no poll reports anything.
    mainLoop.loop().advanceBy(std::chrono::seconds(3));
    EXPECT_TRUE(page.events.empty());
}

TEST_F(BrightnessBridgeTest, AfterDetachSetsStillApplyButNothingIsSent) {
    displays.displays = {Display{.id = 1, .fraction = 0.4f}};
    BrightnessBridge::attach(page.bridge);
    // The handlers stay registered after detach; only sending to the page stops.
    BrightnessBridge::detach();
    EXPECT_EQ(page.ask(R"(["getBrightness"])"), "40");  // the percent read at attach

    page.post(R"(["BrightnessChanged",70])");
    EXPECT_FLOAT_EQ(displays.displays[0].fraction, 0.7f);
    EXPECT_EQ(page.ask(R"(["getBrightness"])"), "70");
    // An outside change made after detach is not reported.
    displays.displays[0].fraction = 0.1f;
    mainLoop.loop().advanceBy(std::chrono::seconds(3));
    EXPECT_TRUE(page.events.empty());
}

}  // namespace
