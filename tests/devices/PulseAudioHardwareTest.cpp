/*
 * Tests PulseAudioHardware against a test PulseAudio server through the generic AudioHardware
 * property interface. The helpers below read values through the AudioPropertyData variant, seeding
 * it with the type they expect back. A table test checks how a sink's bus and form factor become a
 * transport type, and a server-less test checks that reads fail fast. The fixture then starts a
 * server with five sinks and builds the hardware on it. Its tests cover mirroring, writes,
 * listener calls on the main loop, and losing and finding the server again.
 */
#include "platform/pulse/PulseAudioHardware.h"

#include "support/TestEnvironment.h"
#include "support/WaitFor.h"
#include "support/TestPulseServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

namespace {

using platform::AudioObjectID;
using platform::AudioPropertyAddress;
using platform::AudioPropertyData;
using platform::kAudioObjectSystemObject;
using platform::PulseAudioHardware;
namespace audio = platform::audio;

constexpr AudioPropertyAddress defaultOutputAddress{audio::defaultOutputDevice};
constexpr AudioPropertyAddress devicesAddress{audio::devices};
// Mute lives on element 0 of the output scope, the same element as the whole-sink volume.
constexpr AudioPropertyAddress muteAddress{audio::mute, audio::scopeOutput, 0};
// Element 0 is the whole sink, while 1 and 2 are its channels, as the builtin writes below show.
// Element 3 does not exist on these stereo sinks.
constexpr AudioPropertyAddress volumeAddress(std::uint32_t element) {
    return {audio::volumeScalar, audio::scopeOutput, element};
}

// Seeding the variant with T{} tells getPropertyData which alternative is wanted. Any status other
// than noError becomes nullopt, so a missing property and a failed read look the same to callers.
template <class T>
std::optional<T> read(platform::AudioHardware& hardware, AudioObjectID object, const AudioPropertyAddress& address) {
    AudioPropertyData data = T{};
    if (hardware.getPropertyData(object, address, data) != audio::noError) return std::nullopt;
    return std::get<T>(data);
}

// The data size is in bytes, four per ID, so five sinks give 20 bytes and a vector of 5. Either
// call failing yields an empty list, the same as having no devices.
std::vector<AudioObjectID> devices(platform::AudioHardware& hardware) {
    std::uint32_t size = 0;
    if (hardware.getPropertyDataSize(kAudioObjectSystemObject, devicesAddress, size) != audio::noError) return {};
    AudioPropertyData data = std::vector<AudioObjectID>(size / 4);
    if (hardware.getPropertyData(kAudioObjectSystemObject, devicesAddress, data) != audio::noError) return {};
    return std::get<std::vector<AudioObjectID>>(data);
}

// The status of the translation is ignored. For an unknown UID the result is whatever output the
// hardware leaves in it, and the test expects 0 for "nobody".
AudioObjectID deviceNamed(platform::AudioHardware& hardware, const std::string& uid) {
    AudioPropertyData data = platform::AudioValueTranslation{uid};
    hardware.getPropertyData(kAudioObjectSystemObject, {audio::deviceForUID}, data);
    return std::get<platform::AudioValueTranslation>(data).output;
}

// The bus decides whenever it is present, so "usb" with an "internal" form factor is still USB,
// and an unknown bus ("isa") is Unknown. Only without a bus does the form factor count: "internal"
// gives BuiltIn and anything else gives Unknown. With neither, the sink is Virtual.
TEST(PulseTransportType, TheBusDecidesElseTheFormFactor) {
    struct Case {
        std::optional<std::string> bus, formFactor;
        std::uint32_t transport;
    };
    const Case cases[] = {
        {"pci", std::nullopt, audio::transportBuiltIn},        {"platform", std::nullopt, audio::transportBuiltIn},
        {"usb", "internal", audio::transportUSB},               {"firewire", std::nullopt, audio::transportFireWire},
        {"thunderbolt", std::nullopt, audio::transportThunderbolt},
        {"bluetooth", "headset", audio::transportBluetooth},    {std::nullopt, "internal", audio::transportBuiltIn},
        {std::nullopt, "headset", audio::transportUnknown},     {"isa", "internal", audio::transportUnknown},
        {std::nullopt, std::nullopt, audio::transportVirtual},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::pulseTransportType(c.bus, c.formFactor), c.transport)
            << c.bus.value_or("-") << " " << c.formFactor.value_or("-");
    }
}

// The socket path sits in a fresh temporary directory, so nothing listens there and no connection
// can succeed.
TEST(PulseAudioHardwareWithoutServer, HasNoDevicesAndDoesNotWait) {
    ScopedManualLoop mainLoop;
    const auto directory = makeTemporaryDirectory("no-pulse");
    const auto started = std::chrono::steady_clock::now();
    PulseAudioHardware hardware({.server = "unix:" + (directory / "native").string()});
    EXPECT_EQ(read<AudioObjectID>(hardware, kAudioObjectSystemObject, defaultOutputAddress), std::nullopt);
    // Only construction and the first read are timed. The later calls are checked for their
    // results, not their speed.
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(devices(hardware).empty());
    EXPECT_FALSE(hardware.hasProperty(kAudioObjectSystemObject, defaultOutputAddress));
    EXPECT_FALSE(hardware.isConnected());
    // With no server the hardware still reports itself settled, so callers have nothing to wait
    // for.
    EXPECT_TRUE(hardware.isSettled());
    // A write with no connection fails with notRunningError rather than a bad-object error.
    EXPECT_EQ(hardware.setPropertyData(kAudioObjectSystemObject, defaultOutputAddress, AudioObjectID{2}),
              audio::notRunningError);
    // Waiting for a server would take seconds; the instrumented build may take a little
    // longer than 200 ms for the work itself.
    EXPECT_LT(waited, generousLimit(std::chrono::milliseconds(200)));
    std::cout << "first read without a server: "
              << std::chrono::duration_cast<std::chrono::microseconds>(waited).count() << " us\n";
    std::filesystem::remove_all(directory);
}

class PulseAudioHardwareTest : public testing::Test {
protected:
    void SetUp() override {
        // Asserting here aborts the test before hardware is built, and prints the server's log to
        // explain why it did not start.
        ASSERT_TRUE(server.isRunning()) << server.log();
        hardware = std::make_unique<PulseAudioHardware>(PulseAudioHardware::Options{.server = server.address()});
    }
    void TearDown() override { hardware.reset(); }

    // Waits on the main loop for a listener call.
    bool waitFor(const std::function<bool()>& condition) {
        // runUntil gives false after ten seconds without the condition holding, so a test fails
        // instead of hanging.
        return mainLoop.loop().runUntil(condition, std::chrono::seconds(10));
    }

    ScopedManualLoop mainLoop;
    // The load order fixes the device ID order the tests index into, and the last sink becomes the
    // server's default. "plain" has no properties and should read as Virtual, while "internal"
    // carries only a form factor and should read as BuiltIn.
    TestPulseServer server{{
        {"builtin", TestPulseServer::properties("pci", "Built-in Audio")},
        {"usb", TestPulseServer::properties("usb", "USB DAC")},
        {"plain", ""},
        {"internal", "device.form_factor=internal"},
        {"bt", TestPulseServer::properties("bluetooth", "Headset")},
    }};
    std::unique_ptr<PulseAudioHardware> hardware;
};

TEST_F(PulseAudioHardwareTest, MirrorsTheServersSinksAndDefault) {
    const auto ids = devices(*hardware);
    ASSERT_EQ(ids.size(), 5u);
    const std::vector<std::string> names{"builtin", "usb", "plain", "internal", "bt"};
    const std::vector<std::uint32_t> transports{audio::transportBuiltIn, audio::transportUSB, audio::transportVirtual,
                                                audio::transportBuiltIn, audio::transportBluetooth};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Every sink ID is at least 2, which keeps it clear of 0, the value deviceNamed gives for
        // no device.
        EXPECT_GE(ids[i], 2u);
        EXPECT_EQ(read<std::string>(*hardware, ids[i], {audio::deviceUID}), names[i]);
        EXPECT_EQ(read<std::uint32_t>(*hardware, ids[i], {audio::transportType}), transports[i]) << names[i];
        EXPECT_EQ(deviceNamed(*hardware, names[i]), ids[i]);
        std::uint32_t size = 0;
        // Each sink exposes one output stream, which is one four-byte ID.
        EXPECT_EQ(hardware->getPropertyDataSize(ids[i], {audio::streams, audio::scopeOutput, 0}, size), audio::noError);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(read<float>(*hardware, ids[i], volumeAddress(0)), 1.0f);
        EXPECT_EQ(read<float>(*hardware, ids[i], volumeAddress(2)), 1.0f);
        EXPECT_FALSE(hardware->hasProperty(ids[i], volumeAddress(3)));
        EXPECT_EQ(read<std::uint32_t>(*hardware, ids[i], muteAddress), 0u);
    }
    EXPECT_EQ(read<std::string>(*hardware, ids[1], {audio::name}), "USB DAC");
    // The last sink loaded is the server's default.
    EXPECT_EQ(read<AudioObjectID>(*hardware, kAudioObjectSystemObject, defaultOutputAddress), ids[4]);
    EXPECT_EQ(deviceNamed(*hardware, "nobody"), 0u);
    // An ID no device has reads as nullopt, not as a default value.
    EXPECT_EQ(read<std::string>(*hardware, 999, {audio::deviceUID}), std::nullopt);
}

TEST_F(PulseAudioHardwareTest, WritesReachTheServer) {
    const AudioObjectID usb = deviceNamed(*hardware, "usb");
    const AudioObjectID builtin = deviceNamed(*hardware, "builtin");
    EXPECT_EQ(hardware->setPropertyData(usb, volumeAddress(0), 0.5f), audio::noError);
    EXPECT_EQ(hardware->setPropertyData(usb, muteAddress, std::uint32_t{1}), audio::noError);
    // Channel by channel: the second write keeps the first.
    EXPECT_EQ(hardware->setPropertyData(builtin, volumeAddress(1), 0.25f), audio::noError);
    EXPECT_EQ(hardware->setPropertyData(builtin, volumeAddress(2), 0.75f), audio::noError);
    EXPECT_EQ(hardware->setPropertyData(kAudioObjectSystemObject, defaultOutputAddress, usb), audio::noError);

    // Only the mute is waited for; the volume and default checks after it run without waiting.
    EXPECT_TRUE(waitFor([&] { return server.pactl("get-sink-mute usb") == "Mute: yes"; }));
    EXPECT_NE(server.pactl("get-sink-volume usb").find("/  50% /"), std::string::npos) << server.pactl("get-sink-volume usb");
    const std::string channels = server.pactl("get-sink-volume builtin");
    // PulseAudio's 100% is 65536, so 0.25 becomes 16384 and 0.75 becomes 49152.
    EXPECT_NE(channels.find("front-left: 16384 /  25%"), std::string::npos) << channels;
    EXPECT_NE(channels.find("front-right: 49152 /  75%"), std::string::npos) << channels;
    EXPECT_EQ(server.pactl("get-default-sink"), "usb");

    // Volumes beyond what PulseAudio can hold are brought into its range.
    EXPECT_EQ(hardware->setPropertyData(usb, volumeAddress(0), -0.1f), audio::noError);
    EXPECT_TRUE(waitFor([&] { return server.pactl("get-sink-volume usb").find("/   0% /") != std::string::npos; }));
    EXPECT_EQ(hardware->setPropertyData(usb, volumeAddress(0), 1.5f), audio::noError);
    EXPECT_TRUE(waitFor([&] { return server.pactl("get-sink-volume usb").find("/ 150% /") != std::string::npos; }));
    // An unknown ID as the default output is rejected with badObjectError.
    EXPECT_EQ(hardware->setPropertyData(kAudioObjectSystemObject, defaultOutputAddress, AudioObjectID{999}),
              audio::badObjectError);
}

TEST_F(PulseAudioHardwareTest, ServerChangesReachTheListenersOnTheMainThread) {
    const AudioObjectID usb = deviceNamed(*hardware, "usb");
    std::vector<std::string> heard;
    // The lambda captures heard by reference and its label by value. It returns the listener so
    // the volume one can be removed later.
    auto listen = [&](AudioObjectID object, const AudioPropertyAddress& address, std::string what) {
        auto listener = platform::makeAudioPropertyListener([&heard, what](std::span<const AudioPropertyAddress>) {
            EXPECT_TRUE(platform::isMainThread());
            heard.push_back(what);
        });
        hardware->addPropertyListener(object, address, listener);
        return listener;
    };
    auto volume = listen(usb, volumeAddress(0), "volume");
    listen(usb, muteAddress, "mute");
    listen(kAudioObjectSystemObject, defaultOutputAddress, "default");
    listen(kAudioObjectSystemObject, devicesAddress, "devices");

    server.pactl("set-sink-volume usb 40%");
    // After a volume change only "volume" is heard, which proves the mute, default and devices
    // listeners stay silent for it.
    ASSERT_TRUE(waitFor([&] { return !heard.empty(); }));
    EXPECT_EQ(heard, std::vector<std::string>{"volume"});
    EXPECT_NEAR(*read<float>(*hardware, usb, volumeAddress(0)), 0.4f, 0.0001f);

    server.pactl("set-sink-mute usb 1");
    ASSERT_TRUE(waitFor([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard.back(), "mute");

    server.pactl("set-default-sink usb");
    ASSERT_TRUE(waitFor([&] { return heard.size() == 3; }));
    EXPECT_EQ(heard.back(), "default");
    EXPECT_EQ(read<AudioObjectID>(*hardware, kAudioObjectSystemObject, defaultOutputAddress), usb);

    // A null sink added at runtime makes a sixth device, and unloading its module fires the
    // devices listener again.
    const std::string module = server.loadNullSink({"extra", TestPulseServer::properties("usb", "Extra")});
    ASSERT_TRUE(waitFor([&] { return heard.size() == 4; })) << module;
    EXPECT_EQ(heard.back(), "devices");
    EXPECT_EQ(devices(*hardware).size(), 6u);
    server.pactl("unload-module " + module);
    ASSERT_TRUE(waitFor([&] { return heard.size() == 5; }));
    EXPECT_EQ(heard.back(), "devices");

    // A removed listener hears nothing more.
    EXPECT_EQ(hardware->removePropertyListener(usb, volumeAddress(0), volume), audio::noError);
    server.pactl("set-sink-volume usb 60%");
    // The new volume is read back first, then the loop is drained, so any late call to the removed
    // listener would already have arrived.
    EXPECT_TRUE(waitFor([&] { return *read<float>(*hardware, usb, volumeAddress(0)) > 0.5f; }));
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(heard.size(), 5u);
}

TEST_F(PulseAudioHardwareTest, AServerThatGoesAwayLeavesNoDevices) {
    bool devicesChanged = false;
    bool defaultChanged = false;
    hardware->addPropertyListener(kAudioObjectSystemObject, devicesAddress, platform::makeAudioPropertyListener(
        [&](std::span<const AudioPropertyAddress>) { devicesChanged = true; }));
    hardware->addPropertyListener(kAudioObjectSystemObject, defaultOutputAddress, platform::makeAudioPropertyListener(
        [&](std::span<const AudioPropertyAddress>) { defaultChanged = true; }));
    ASSERT_EQ(devices(*hardware).size(), 5u);
    server.stop();
    // Losing the server empties the device list and clears the default, and each change fires its
    // own listener.
    EXPECT_TRUE(waitFor([&] { return devicesChanged && defaultChanged; }));
    EXPECT_TRUE(devices(*hardware).empty());
    EXPECT_FALSE(hardware->isConnected());
}

TEST_F(PulseAudioHardwareTest, AServerThatComesBackIsFoundAgain) {
    // Assigning the new instance destroys the fixture's one. The short retry interval lets
    // reconnection happen well inside the ten-second wait.
    hardware = std::make_unique<PulseAudioHardware>(
        PulseAudioHardware::Options{.server = server.address(), .retryInterval = std::chrono::milliseconds(100)});
    bool devicesChanged = false;
    hardware->addPropertyListener(kAudioObjectSystemObject, devicesAddress, platform::makeAudioPropertyListener(
        [&](std::span<const AudioPropertyAddress>) { devicesChanged = true; }));
    ASSERT_EQ(devices(*hardware).size(), 5u);
    server.stop();
    ASSERT_TRUE(waitFor([&] { return devicesChanged; }));
    // The flag is cleared so that only the change made by reconnecting can satisfy the wait below.
    devicesChanged = false;
    ASSERT_TRUE(server.start()) << server.log();
    // The flag alone is not enough, because a change could arrive before all five sinks are known.
    EXPECT_TRUE(waitFor([&] { return devicesChanged && devices(*hardware).size() == 5u; }));
    EXPECT_TRUE(hardware->isConnected());
    EXPECT_NE(deviceNamed(*hardware, "usb"), 0u);
}

}  // namespace
