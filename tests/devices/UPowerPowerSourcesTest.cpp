#include "devices/BatteryBridge.h"

#include "bridge/KioskBridge.h"
#include "platform/dbus/UPowerPowerSources.h"
#include "platform/glib/GLibEventLoop.h"
#include "support/PrivateBus.h"
#include "support/SignalAction.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace std::chrono_literals;

constexpr const char* upower = "org.freedesktop.UPower";
constexpr const char* upowerPath = "/org/freedesktop/UPower";

// The battery bridge over UPower from python-dbusmock's template on a bus of the test's
// own, with the real GLib main loop.
class UPowerBatteryTest : public testing::Test {
protected:
    UPowerBatteryTest() {
        platform::setMainEventLoop(&loop);
        bridge->setNotifier([this](const std::string& type, const JsonValue& payload) {
            events.push_back(type + " " + payload.encode().value());
        });
    }
    ~UPowerBatteryTest() override {
        BatteryBridge::detach();
        platform::setPowerSources(nullptr);
        platform::setMainEventLoop(nullptr);
    }

    std::string ask(const std::string& message) {
        std::optional<std::string> reply;
        bool replied = false;
        bridge->didReceiveScriptMessage(true, message, [&](std::optional<std::string> text) {
            reply = std::move(text);
            replied = true;
        });
        EXPECT_TRUE(loop.runUntil([&] { return replied; }, 5s));
        return reply.value_or("<empty>");
    }

    void setManagerProperty(const std::string& name, const std::string& value) {
        bus.call(upower, upowerPath, "org.freedesktop.DBus.Properties.Set", {upower, name, value});
    }

    // UPower (held by the caller) with one battery at 62.5 % while on battery power, read
    // through `sources` by the attached bridge.
    void attachWithBatteryAt62(platform::UPowerPowerSources& sources) {
        bus.call(upower, upowerPath, "org.freedesktop.DBus.Mock.AddDischargingBattery",
                 {"mock_BAT", "Battery", "62.5", "3600"});
        setManagerProperty("OnBattery", "<true>");
        platform::setPowerSources(&sources);
        BatteryBridge::attach(bridge);
        ASSERT_TRUE(loop.runUntil([&] { return bridge->hasQueryHandler("getBatteryLevel"); }, 5s));
        EXPECT_EQ(ask(R"(["getBatteryLevel"])"), "63");
    }

    // The battery's later changes are followed: its level drops to 41 %.
    void expectTheNextLevelChangeFollowed() {
        events.clear();
        bus.call(upower, upowerPath, "org.freedesktop.DBus.Mock.SetDeviceProperties",
                 {"/org/freedesktop/UPower/devices/mock_BAT", "{'Energy': <41.0>}"});
        ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, 5s));
        EXPECT_EQ(events, std::vector<std::string>{"BatteryLevelChanged [41]"});
        EXPECT_EQ(ask(R"(["getBatteryLevel"])"), "41");
    }

    platform::GLibEventLoop loop;
    ScopedTracing tracing;
    PrivateSystemBus bus;
    std::shared_ptr<KioskBridge> bridge = KioskBridge::create();
    std::vector<std::string> events;
};

TEST_F(UPowerBatteryTest, AttachReadsTheBatteryAndChangesReachThePage) {
    DBusMockService service(bus, upower, "upower");
    // A battery at 62.5 of 100 Wh while the machine is on mains power.
    const std::string battery =
        bus.call(upower, upowerPath, "org.freedesktop.DBus.Mock.AddDischargingBattery", {"mock_BAT", "Battery", "62.5", "3600"});
    ASSERT_NE(battery.find("/org/freedesktop/UPower/devices/mock_BAT"), std::string::npos) << battery;
    setManagerProperty("OnBattery", "<false>");

    platform::UPowerPowerSources sources;
    platform::setPowerSources(&sources);
    BatteryBridge::attach(bridge);
    ASSERT_TRUE(loop.runUntil([&] { return bridge->hasQueryHandler("getBatteryLevel"); }, 5s));
    EXPECT_EQ(ask(R"(["getBatteryLevel"])"), "63");
    EXPECT_EQ(ask(R"(["getBatteryCharging"])"), "true");

    // Unplugged: charging goes false, the level stays.
    setManagerProperty("OnBattery", "<true>");
    ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, 5s));
    EXPECT_EQ(events, std::vector<std::string>{"BatteryChargingChanged [false]"});

    expectTheNextLevelChangeFollowed();
}

TEST_F(UPowerBatteryTest, ALinePowerAloneIsNoBatteryAndABatteryAddedLaterIsFollowed) {
    DBusMockService service(bus, upower, "upower");
    bus.call(upower, upowerPath, "org.freedesktop.DBus.Mock.AddAC", {"mock_AC", "Mains"});

    platform::UPowerPowerSources sources;
    platform::setPowerSources(&sources);
    bool ready = false;
    sources.whenReady([&] { ready = true; });
    ASSERT_TRUE(loop.runUntil([&] { return ready; }, 5s));
    ASSERT_TRUE(sources.copyPowerSourcesInfo().has_value());
    EXPECT_EQ(sources.copyPowerSourcesInfo()->sources->size(), 1u);
    EXPECT_FALSE(BatteryBridge::readBatteryState().has_value());

    int changes = 0;
    auto notification = sources.createNotificationSource([&] { ++changes; });
    bus.call(upower, upowerPath, "org.freedesktop.DBus.Mock.AddChargingBattery", {"mock_BAT", "Battery", "30.0", "0"});
    ASSERT_TRUE(loop.runUntil([&] { return BatteryBridge::readBatteryState().has_value(); }, 5s));
    EXPECT_GE(changes, 1);
    EXPECT_EQ(BatteryBridge::readBatteryState()->level, 30);

    bus.call(upower, upowerPath, "org.freedesktop.DBus.Mock.RemoveDevice",
             {"/org/freedesktop/UPower/devices/mock_BAT"});
    ASSERT_TRUE(loop.runUntil([&] { return !BatteryBridge::readBatteryState().has_value(); }, 5s));
}

TEST_F(UPowerBatteryTest, AfterUPowerCameBackItsChangesReachThePageAgain) {
    std::optional<DBusMockService> service(std::in_place, bus, upower, "upower");
    platform::UPowerPowerSources sources;
    ASSERT_NO_FATAL_FAILURE(attachWithBatteryAt62(sources));

    // UPower goes away; while it is gone the page keeps the last state.
    service.reset();
    ASSERT_TRUE(loop.runUntil([&] { return !sources.copyPowerSourcesInfo().has_value(); }, 5s));
    EXPECT_EQ(ask(R"(["getBatteryLevel"])"), "63");
    EXPECT_TRUE(events.empty());

    // It comes back, and publishes the same battery only after it took its name, as
    // UPower does while it probes its devices: now at 50 % on mains power.
    service.emplace(bus, upower, "upower");
    ASSERT_TRUE(loop.runUntil([&] { return sources.copyPowerSourcesInfo().has_value(); }, 5s));
    bus.call(upower, upowerPath, "org.freedesktop.DBus.Mock.AddDischargingBattery",
             {"mock_BAT", "Battery", "50.0", "3600"});
    ASSERT_TRUE(loop.runUntil([&] { return events.size() >= 2; }, 5s)) << events.size();
    EXPECT_EQ(events, (std::vector<std::string>{"BatteryLevelChanged [50]", "BatteryChargingChanged [true]"}));
    EXPECT_EQ(ask(R"(["getBatteryCharging"])"), "true");

    // Its later changes are followed as before.
    expectTheNextLevelChangeFollowed();
}

TEST_F(UPowerBatteryTest, AfterTheSystemBusRestartedTheBatteryIsFollowedOnTheNewBus) {
    TerminationSignalCount terminations;
    std::optional<DBusMockService> service(std::in_place, bus, upower, "upower");
    platform::UPowerPowerSources sources;
    ASSERT_NO_FATAL_FAILURE(attachWithBatteryAt62(sources));

    // The bus daemon goes away and a new one takes its address; UPower comes back on it
    // with the battery at 50 % on mains power.
    service.reset();
    bus.restart();
    service.emplace(bus, upower, "upower");
    bus.call(upower, upowerPath, "org.freedesktop.DBus.Mock.AddChargingBattery", {"mock_BAT", "Battery", "50.0", "0"});
    setManagerProperty("OnBattery", "<false>");
    ASSERT_TRUE(loop.runUntil([&] { return events.size() >= 2; }, 5s)) << events.size();
    EXPECT_EQ(events, (std::vector<std::string>{"BatteryLevelChanged [50]", "BatteryChargingChanged [true]"}));
    EXPECT_EQ(terminations.count(), 0);

    // Its later changes are followed as before.
    expectTheNextLevelChangeFollowed();
}

TEST_F(UPowerBatteryTest, WithoutUPowerOnTheBusThereIsNoBatteryAndAttachRegistersNothing) {
    platform::UPowerPowerSources sources;
    platform::setPowerSources(&sources);
    bool ready = false;
    sources.whenReady([&] { ready = true; });
    BatteryBridge::attach(bridge);
    ASSERT_TRUE(loop.runUntil([&] { return ready; }, 5s));
    EXPECT_FALSE(sources.copyPowerSourcesInfo().has_value());
    EXPECT_FALSE(bridge->hasQueryHandler("getBatteryLevel"));
}

}  // namespace
