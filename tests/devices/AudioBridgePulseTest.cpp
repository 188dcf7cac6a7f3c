/*
 * Runs AudioBridge against a real PulseAudio server, started for each test with three sinks and
 * reached through PulseAudioHardware. A KioskBridge whose notifier records events stands for the
 * page. Tests drive changes from both sides: pactl commands act as the desktop would, and send
 * posts a page message and waits for its reply. The server reports changes asynchronously, so
 * checks poll with waitFor, which runs the main loop until a condition holds or ten seconds pass.
 * SetUp installs the hardware globally before any attach, and TearDown detaches and drains the
 * loop before it unsets and destroys it. A last test attaches with no server to find and checks
 * that attach returns quickly with nothing saved or listed.
 */
#include "devices/AudioBridge.h"

#include "bridge/KioskBridge.h"
#include "platform/core/StandardOutput.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "support/TestEnvironment.h"
#include "support/TestPulseServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace {

// Compared by value through the defaulted ==, so heard can search the recorded events for an exact
// type and payload.
struct Event {
    std::string type;
    JsonValue payload;
    bool operator==(const Event&) const = default;
};

// The audio bridge on a real PulseAudio server, driven through the page bridge. The
// notifier stands for the page.
class AudioBridgePulseTest : public testing::Test {
protected:
    void SetUp() override {
        // Every test needs the server, so the test stops here and prints the server log if the
        // server did not start.
        ASSERT_TRUE(server.isRunning()) << server.log();
        hardware = std::make_unique<platform::PulseAudioHardware>(
            platform::PulseAudioHardware::Options{.server = server.address()});
        // AudioBridge reaches the server through the globally installed hardware, so this must
        // happen before any attach.
        platform::setAudioHardware(hardware.get());
        kioskBridge->setNotifier([this](const std::string& type, const JsonValue& payload) {
            events.push_back({type, payload});
        });
    }
    // Detach and drain the loop while the hardware is still installed, so work left over from
    // detach runs against it. Only after that is the hardware unset and destroyed.
    void TearDown() override {
        AudioBridge::detach();
        mainLoop.loop().runUntilIdle();
        platform::setAudioHardware(nullptr);
        hardware.reset();
    }

    std::optional<std::string> send(const std::string& message) {
        bool replied = false;
        std::optional<std::string> reply;
        kioskBridge->didReceiveScriptMessage(true, message, [&](std::optional<std::string> text) {
            reply = std::move(text);
            replied = true;
        });
        // If no reply comes, the expectation fails and reply stays nullopt, which is what gets
        // returned.
        EXPECT_TRUE(mainLoop.loop().runUntil([&] { return replied; }));
        return reply;
    }

    bool waitFor(const std::function<bool()>& condition) {
        // Ten seconds leave room for the server's asynchronous notifications; the result is false
        // on timeout.
        return mainLoop.loop().runUntil(condition, std::chrono::seconds(10));
    }

    bool heard(const Event& event) {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    ScopedManualLoop mainLoop;
    ScopedTracing tracing;
    // Captures standard output so tests can check that the bridge printed nothing.
    platform::StandardOutputCapture output;
    // Loaded in this order, so the Bluetooth sink is the server's default at start.
    TestPulseServer server{{
        {"builtin", TestPulseServer::properties("pci", "Built-in Audio")},
        {"usb", TestPulseServer::properties("usb", "USB DAC")},
        {"bluetooth", TestPulseServer::properties("bluetooth", "Headset")},
    }};
    // Created in SetUp, once the server is known to be running.
    std::unique_ptr<platform::PulseAudioHardware> hardware;
    std::shared_ptr<KioskBridge> kioskBridge = KioskBridge::create();
    std::vector<Event> events;
};

TEST_F(AudioBridgePulseTest, TheDefaultMovesOffBluetoothAtAttachAndBackAtDetach) {
    ASSERT_EQ(server.pactl("get-default-sink"), "bluetooth");
    // The time attach takes is printed for information only; only the test without a server
    // asserts a bound.
    const auto started = std::chrono::steady_clock::now();
    AudioBridge::attach(kioskBridge);
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << "attach with a server: " << std::chrono::duration_cast<std::chrono::microseconds>(took).count()
              << " us\n";
    // Attach saves the user's Bluetooth default by UID and moves the server default to builtin
    // before it returns.
    EXPECT_EQ(AudioBridge::savedDefaultOutputUID, "bluetooth");
    EXPECT_EQ(server.pactl("get-default-sink"), "builtin");
    EXPECT_TRUE(waitFor([&] { return heard({"ActiveAudioDeviceChanged", JsonValue::array({"output", "builtin"})}); }));

    // The user picks the headset again: the bridge takes the default back.
    server.pactl("set-default-sink bluetooth");
    // Polled, because the bridge takes the default back only after the server's change
    // notification reaches it.
    EXPECT_TRUE(waitFor([&] { return server.pactl("get-default-sink") == "builtin"; }));

    AudioBridge::detach();
    // Detach restores the saved default before it returns, as this check right after the call
    // shows.
    EXPECT_EQ(server.pactl("get-default-sink"), "bluetooth");
    EXPECT_TRUE(output.lines().empty());
}

TEST_F(AudioBridgePulseTest, ThePageSeesAndSetsVolumeAndMute) {
    AudioBridge::attach(kioskBridge);
    server.pactl("set-sink-volume usb 25%");
    server.pactl("set-sink-mute usb 1");
    // Waiting for the mute, the later of the two commands, lets the bridge catch up before the
    // page asks.
    EXPECT_TRUE(waitFor([&] { return AudioBridge::isMuted(*AudioBridge::deviceIDForUID("usb")); }));

    // The Bluetooth sink is left out of the list; volume is a rounded percent and active marks the
    // current default.
    const JsonValue expected = JsonValue::array({
        JsonValue::object({{"id", "builtin"}, {"displayName", "Built-in Audio"}, {"flow", "output"},
                           {"tags", JsonValue::array()}, {"volume", 100}, {"mute", false}, {"active", true}}),
        JsonValue::object({{"id", "usb"}, {"displayName", "USB DAC"}, {"flow", "output"},
                           {"tags", JsonValue::array()}, {"volume", 25}, {"mute", true}, {"active", false}}),
    });
    EXPECT_EQ(JsonValue::parse(send(R"(["getAudioDevices"])").value_or("")), expected);

    events.clear();
    // The message carries a device UID, a percent and a mute flag.
    send(R"(["AudioDeviceVolumeChanged","usb",30,false])");
    send(R"(["AudioDeviceVolumeChanged","builtin",55,true])");
    // Waits for the last message's mute to reach the server before the volumes are read back.
    EXPECT_TRUE(waitFor([&] { return server.pactl("get-sink-mute builtin") == "Mute: yes"; }));
    // pactl pads the percent column as "/  30% /", so a substring match checks just that value.
    EXPECT_NE(server.pactl("get-sink-volume usb").find("/  30% /"), std::string::npos);
    EXPECT_NE(server.pactl("get-sink-volume builtin").find("/  55% /"), std::string::npos);
    EXPECT_EQ(server.pactl("get-sink-mute usb"), "Mute: no");

    // The page's own changes do not come back to it.
    mainLoop.loop().runUntilIdle();
    for (const auto& event : events) EXPECT_NE(event.type, "AudioDeviceVolumeChanged") << event.payload.encode().value();

    // A change made in the desktop's sound settings reaches the page.
    events.clear();
    server.pactl("set-sink-volume usb 40%");
    // Volume events carry the UID, the percent and the mute flag: here usb at 40 and unmuted.
    EXPECT_TRUE(waitFor([&] { return heard({"AudioDeviceVolumeChanged", JsonValue::array({"usb", 40, false})}); }))
        << events.size();
}

TEST_F(AudioBridgePulseTest, LoadingOrUnloadingASinkTellsThePage) {
    AudioBridge::attach(kioskBridge);
    mainLoop.loop().runUntilIdle();
    events.clear();
    // Every device-list change is announced with the fixed payload [0].
    const Event devicesChanged{"AudioDevicesChanged", JsonValue::array({0})};

    // The returned module index is what unload-module takes later.
    const std::string module = server.loadNullSink({"dock", TestPulseServer::properties("usb", "Dock")});
    ASSERT_TRUE(waitFor([&] { return heard(devicesChanged); })) << module;
    const JsonValue listed = JsonValue::parse(send(R"(["getAudioDevices"])").value_or(""));
    // Three records: builtin, usb and the new dock, with bluetooth still left out.
    EXPECT_EQ(listed.asArray().size(), 3u);

    // The new sink is listened to: its volume changes reach the page.
    events.clear();
    server.pactl("set-sink-volume dock 20%");
    EXPECT_TRUE(waitFor([&] { return heard({"AudioDeviceVolumeChanged", JsonValue::array({"dock", 20, false})}); }));

    events.clear();
    server.pactl("unload-module " + module);
    EXPECT_TRUE(waitFor([&] { return heard(devicesChanged); }));
    EXPECT_EQ(JsonValue::parse(send(R"(["getAudioDevices"])").value_or("")).asArray().size(), 2u);
}

TEST_F(AudioBridgePulseTest, AServerThatComesBackWithABluetoothDefaultIsMovedOffIt) {
    // A 100 ms retry interval keeps the restarts short. The new hardware is installed before the
    // move into hardware destroys the old one.
    auto quickRetry = std::make_unique<platform::PulseAudioHardware>(platform::PulseAudioHardware::Options{
        .server = server.address(), .retryInterval = std::chrono::milliseconds(100)});
    platform::setAudioHardware(quickRetry.get());
    hardware = std::move(quickRetry);
    AudioBridge::attach(kioskBridge);
    ASSERT_EQ(server.pactl("get-default-sink"), "builtin");
    ASSERT_TRUE(waitFor([&] { return heard({"ActiveAudioDeviceChanged", JsonValue::array({"output", "builtin"})}); }));
    const TestPulseServer::Sink bluetooth{"bluetooth", TestPulseServer::properties("bluetooth", "Headset")};
    const TestPulseServer::Sink builtin{"builtin", TestPulseServer::properties("pci", "Built-in Audio")};
    const TestPulseServer::Sink usb{"usb", TestPulseServer::properties("usb", "USB DAC")};
    // Until the client has found the server again and listed its Bluetooth sink.
    const auto restart = [&](const std::vector<TestPulseServer::Sink>& sinks) {
        events.clear();
        server.stop();
        // Waiting for the disconnect first means the later wait sees a real reconnect, not the old
        // session.
        ASSERT_TRUE(waitFor([&] { return !hardware->isConnected(); }));
        // The second argument makes bluetooth the default on the restarted server.
        ASSERT_TRUE(server.start(sinks, "bluetooth")) << server.log();
        // Being connected is not enough: the bluetooth sink must also resolve before the checks
        // that follow.
        ASSERT_TRUE(waitFor([&] { return hardware->isConnected() && AudioBridge::deviceIDForUID("bluetooth"); }));
    };

    // Back with every sink, the Bluetooth one listed first and the default.
    restart({bluetooth, builtin, usb});
    EXPECT_TRUE(waitFor([&] { return server.pactl("get-default-sink") == "builtin"; }));
    EXPECT_TRUE(waitFor([&] { return heard({"ActiveAudioDeviceChanged", JsonValue::array({"output", "builtin"})}); }));

    // Back with the Bluetooth sink alone: nothing allowed to move to, until a USB device
    // is listed after it.
    restart({bluetooth});
    // With only the Bluetooth sink there is nothing allowed to move to, so the default stays.
    EXPECT_EQ(server.pactl("get-default-sink"), "bluetooth");
    // Drained so the reconnect's own work is done before the USB sink appears.
    mainLoop.loop().runUntilIdle();
    server.loadNullSink(usb);
    EXPECT_TRUE(waitFor([&] { return heard({"ActiveAudioDeviceChanged", JsonValue::array({"output", "usb"})}); }));
    EXPECT_EQ(server.pactl("get-default-sink"), "usb");
    const JsonValue listed = JsonValue::parse(send(R"(["getAudioDevices"])").value_or(""));
    // Only usb is listed, and it is marked active.
    ASSERT_EQ(listed.asArray().size(), 1u);
    EXPECT_EQ(listed.asArray()[0].asObject().at("active"), JsonValue(true));

    // The user's own default comes back at exit.
    AudioBridge::detach();
    // The saved UID is still bluetooth from the first attach, across both restarts.
    EXPECT_EQ(server.pactl("get-default-sink"), "bluetooth");
}

TEST(AudioBridgeWithoutServer, AttachReturnsAtOnceWithNothingToShow) {
    ScopedManualLoop mainLoop;
    // libpulse's usual lookup, as in the application, finds no server anywhere.
    const auto directory = makeTemporaryDirectory("no-pulse");
    ::setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", directory.c_str(), 1);
    ::setenv("PULSE_COOKIE", (directory / "cookie").c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("DISPLAY");
    // The clock starts before the hardware object is built, so connection setup counts toward the
    // 200 ms bound.
    const auto started = std::chrono::steady_clock::now();
    platform::PulseAudioHardware hardware;
    platform::setAudioHardware(&hardware);
    auto kioskBridge = KioskBridge::create();
    AudioBridge::attach(kioskBridge);
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << "attach without a server: " << std::chrono::duration_cast<std::chrono::microseconds>(took).count()
              << " us\n";
    EXPECT_LT(took, std::chrono::milliseconds(200));
    // Nothing is saved and no outputs are listed, yet detach afterwards must still be callable.
    EXPECT_EQ(AudioBridge::savedDefaultOutputUID, std::nullopt);
    EXPECT_TRUE(AudioBridge::outputDevices().empty());
    AudioBridge::detach();
    platform::setAudioHardware(nullptr);
    std::filesystem::remove_all(directory);
}

}  // namespace
