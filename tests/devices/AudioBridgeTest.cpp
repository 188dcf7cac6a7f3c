/*
 * Unit tests for AudioBridge over InMemoryAudioHardware, a fake property store. The fake records
 * writes and listener registrations and can be made to fail reads or writes on a given property.
 * The fixture installs the fake globally and records page events through the KioskBridge notifier.
 * On destruction it detaches, drains the loop, clears the static isApplyingVolumeChange and
 * uninstalls the fake, because AudioBridge keeps its state in statics that outlive a test. Tests
 * build devices with outputDevice and attach, then act on the fake as the system would or through
 * send as the page would. They then check the default device, the values written, the listener
 * counts and the events.
 */
#include "devices/AudioBridge.h"

#include "bridge/KioskBridge.h"
#include "platform/core/InMemoryAudioHardware.h"
#include "platform/core/StandardOutput.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using platform::AudioPropertyAddress;
using platform::InMemoryAudioHardware;
using platform::kAudioObjectSystemObject;
namespace audio = platform::audio;

// Addresses the fake matches against. The device-wide properties use only a selector; mute and
// volume are output-scope, and volume takes a channel element: 0 for the main control, 1 and 2 for
// the separate channels.
constexpr AudioPropertyAddress defaultOutputAddress{audio::defaultOutputDevice};
constexpr AudioPropertyAddress devicesAddress{audio::devices};
constexpr AudioPropertyAddress uidAddress{audio::deviceUID};
constexpr AudioPropertyAddress nameAddress{audio::name};
constexpr AudioPropertyAddress transportAddress{audio::transportType};
constexpr AudioPropertyAddress muteAddress{audio::mute, audio::scopeOutput, 0};
constexpr AudioPropertyAddress volumeAddress(std::uint32_t element) {
    return {audio::volumeScalar, audio::scopeOutput, element};
}

struct Event {
    std::string type;
    JsonValue payload;
    bool operator==(const Event&) const = default;
};

// The name is built before uid is moved from; in the other order it would read a moved-from
// string. Transport defaults to built-in, and the other fields keep the fake's defaults unless a
// test overrides them.
InMemoryAudioHardware::Device outputDevice(std::string uid, std::uint32_t transport = audio::transportBuiltIn) {
    InMemoryAudioHardware::Device device;
    device.name = "Device " + uid;
    device.uid = std::move(uid);
    device.transport = transport;
    return device;
}

class AudioBridgeTest : public testing::Test {
protected:
    // The fake is installed before any test body runs. kioskBridge already exists here, since
    // members are built before the constructor body.
    AudioBridgeTest() {
        platform::setAudioHardware(&hardware);
        kioskBridge->setNotifier([this](const std::string& type, const JsonValue& payload) {
            events.push_back({type, payload});
        });
    }
    // AudioBridge keeps its state in statics, so teardown detaches, drains queued work and clears
    // isApplyingVolumeChange in case a test left it set.
    ~AudioBridgeTest() override {
        AudioBridge::detach();
        mainLoop.loop().runUntilIdle();
        AudioBridge::isApplyingVolumeChange = false;
        platform::setAudioHardware(nullptr);
    }

    void attach() {
        AudioBridge::attach(kioskBridge);
        // Drains the loop so callbacks set off by attach, such as the default-output change, have
        // run before the checks.
        mainLoop.loop().runUntilIdle();
    }

    // Sends one page message and waits for its reply.
    std::optional<std::string> send(const std::string& message) {
        bool replied = false;
        std::optional<std::string> reply;
        kioskBridge->didReceiveScriptMessage(true, message, [&](std::optional<std::string> text) {
            reply = std::move(text);
            replied = true;
        });
        EXPECT_TRUE(mainLoop.loop().runUntil([&] { return replied; }));
        // A second drain after the reply makes the events and writes caused by the message visible
        // too.
        mainLoop.loop().runUntilIdle();
        return reply;
    }

    JsonValue audioDevices() { return JsonValue::parse(send(R"(["getAudioDevices"])").value_or("")); }

    // Returns the ids of the getAudioDevices records, in the order they are listed.
    std::vector<std::string> uidsListed() {
        std::vector<std::string> uids;
        const JsonValue devices = audioDevices();
        for (const auto& record : devices.asArray()) uids.push_back(record.asObject().at("id").asString());
        return uids;
    }

    // Filters the fake's write log to volume writes on one device and element, in write order.
    std::vector<float> volumeWrites(platform::AudioObjectID device, std::uint32_t element) {
        std::vector<float> written;
        for (const auto& write : hardware.writes()) {
            if (write.object == device && write.address == volumeAddress(element)) {
                written.push_back(std::get<float>(write.data));
            }
        }
        return written;
    }

    std::size_t defaultOutputWrites() {
        std::size_t count = 0;
        // The bool adds as 0 or 1, counting writes to the default-output address on any object.
        for (const auto& write : hardware.writes()) count += write.address == defaultOutputAddress;
        return count;
    }

    ScopedManualLoop mainLoop;
    InMemoryAudioHardware hardware;
    platform::StandardOutputCapture output;
    std::shared_ptr<KioskBridge> kioskBridge = KioskBridge::create();
    std::vector<Event> events;
};

TEST_F(AudioBridgeTest, BluetoothDefaultIsSwitchedAtAttachAndRestoredAtDetach) {
    const auto headset = hardware.addDevice(outputDevice("bt-headset", audio::transportBluetooth));
    const auto speakers = hardware.addDevice(outputDevice("speakers"));
    hardware.addDevice(outputDevice("usb-dac", audio::transportUSB));
    // The headset is made the default, and the loop is drained so the fake's own change
    // notifications are done before attach.
    hardware.setDefaultOutput(headset);
    mainLoop.loop().runUntilIdle();

    attach();
    EXPECT_EQ(AudioBridge::savedDefaultOutputUID, "bt-headset");
    // The move goes to speakers, the first allowed device in list order, not usb-dac, and the
    // headset's UID is the one saved.
    EXPECT_EQ(hardware.defaultOutput(), speakers);
    // The switch comes back through the default-output listener.
    EXPECT_EQ(events, (std::vector<Event>{{"ActiveAudioDeviceChanged", JsonValue::array({"output", "speakers"})}}));

    // Detach puts the headset back, forgets the saved UID and clears the bridge pointer.
    AudioBridge::detach();
    EXPECT_EQ(hardware.defaultOutput(), headset);
    EXPECT_EQ(AudioBridge::savedDefaultOutputUID, std::nullopt);
    EXPECT_EQ(AudioBridge::bridge, nullptr);
    EXPECT_TRUE(output.lines().empty());
}

// Each case runs on a fresh fake installed in place of the fixture's, with attach and detach
// around it.
TEST_F(AudioBridgeTest, AttachKeepsOrSwitchesTheDefaultByTheDeviceSet) {
    struct Case {
        const char* what;
        std::vector<InMemoryAudioHardware::Device> devices;
        int initialDefault;   // index into devices, -1 for none
        int expectedDefault;  // index into devices, -1 for none
        std::optional<std::string> saved;
    };
    auto withoutUID = outputDevice("x");
    withoutUID.uid.reset();
    auto withoutStreams = outputDevice("mic", audio::transportUSB);
    withoutStreams.outputStreams = false;
    auto unreadableTransport = outputDevice("odd");
    unreadableTransport.transport.reset();
    // An allowed default (usb b) is kept and still saved. Bluetooth and an "airp" transport are
    // both disallowed, so nothing moves. When the first allowed device has no UID, bt stays even
    // though c comes after it. A device without output streams is passed over for the FireWire
    // one. An unreadable transport counts as disallowed, so Thunderbolt is picked. With no default
    // at all, virtual is skipped, c becomes the default and nothing is saved.
    const std::vector<Case> cases = {
        {"allowed default stays", {outputDevice("a"), outputDevice("b", audio::transportUSB)}, 1, 1, "b"},
        {"only wireless outputs", {outputDevice("bt", audio::transportBluetooth), outputDevice("air", platform::fourCharCode("airp"))}, 0, 0, "bt"},
        {"first allowed has no UID", {outputDevice("bt", audio::transportBluetooth), withoutUID, outputDevice("c")}, 0, 0, "bt"},
        {"no output streams is skipped", {outputDevice("bt", audio::transportBluetooth), withoutStreams, outputDevice("c", audio::transportFireWire)}, 0, 2, "bt"},
        {"unreadable transport is not allowed", {unreadableTransport, outputDevice("t", audio::transportThunderbolt)}, 0, 1, "odd"},
        {"no default at all", {outputDevice("virtual", audio::transportVirtual), outputDevice("c")}, -1, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InMemoryAudioHardware shaped;
        platform::setAudioHardware(&shaped);
        std::vector<platform::AudioObjectID> ids;
        for (const auto& device : c.devices) ids.push_back(shaped.addDevice(device));
        if (c.initialDefault >= 0) shaped.setDefaultOutput(ids[c.initialDefault]);
        mainLoop.loop().runUntilIdle();

        AudioBridge::attach(kioskBridge);
        mainLoop.loop().runUntilIdle();
        // In these checks, 0 stands for no default device.
        EXPECT_EQ(shaped.defaultOutput(), c.expectedDefault >= 0 ? ids[c.expectedDefault] : 0);
        EXPECT_EQ(AudioBridge::savedDefaultOutputUID, c.saved);
        AudioBridge::detach();
        mainLoop.loop().runUntilIdle();
        // The fixture's fake is reinstalled before shaped goes out of scope at the end of the
        // iteration.
        platform::setAudioHardware(&hardware);
    }
    EXPECT_TRUE(output.lines().empty());
}

TEST_F(AudioBridgeTest, AFailedDefaultReadCountsAsNoDeviceAndNothingIsRestored) {
    const auto speakers = hardware.addDevice(outputDevice("speakers"));
    // With the default unreadable, attach saves nothing. Once reads work again, detach writes no
    // default, because there is nothing to restore.
    hardware.failReads(kAudioObjectSystemObject, defaultOutputAddress, audio::unspecifiedError);
    attach();
    EXPECT_EQ(AudioBridge::savedDefaultOutputUID, std::nullopt);
    hardware.failReads(kAudioObjectSystemObject, defaultOutputAddress, audio::noError);
    EXPECT_EQ(hardware.defaultOutput(), speakers);
    hardware.clearWrites();
    AudioBridge::detach();
    EXPECT_EQ(defaultOutputWrites(), 0u);
}

TEST_F(AudioBridgeTest, GetAudioDevicesAnswersOneRecordPerAllowedOutputWithAReadableUID) {
    auto named = outputDevice("speakers");
    named.volume = 0.5f;
    auto unnamed = outputDevice("usb-dac", audio::transportUSB);
    unnamed.mute = true;
    auto noUID = outputDevice("gone");
    noUID.uid.reset();
    const auto speakers = hardware.addDevice(named);
    hardware.addDevice(outputDevice("bt", audio::transportBluetooth));
    const auto dac = hardware.addDevice(unnamed);
    hardware.addDevice(noUID);
    // The dac's name read fails, so its record falls back to the displayName "Unknown".
    hardware.failReads(dac, nameAddress, audio::unknownPropertyError);
    hardware.setDefaultOutput(speakers);
    attach();

    // Bluetooth is left out as disallowed, and the device without a UID is left out too. Speakers
    // at 0.5 shows as 50, and the dac at the fake's default volume shows as 100.
    const JsonValue expected = JsonValue::array({
        JsonValue::object({{"id", "speakers"}, {"displayName", "Device speakers"}, {"flow", "output"},
                           {"tags", JsonValue::array()}, {"volume", 50}, {"mute", false}, {"active", true}}),
        JsonValue::object({{"id", "usb-dac"}, {"displayName", "Unknown"}, {"flow", "output"},
                           {"tags", JsonValue::array()}, {"volume", 100}, {"mute", true}, {"active", false}}),
    });
    EXPECT_EQ(audioDevices(), expected);

    // A failed default read makes no record active; a failed device list gives none.
    hardware.failReads(kAudioObjectSystemObject, defaultOutputAddress, audio::unspecifiedError);
    const JsonValue unreadableDefault = audioDevices();
    ASSERT_EQ(unreadableDefault.asArray().size(), 2u);
    for (const auto& record : unreadableDefault.asArray()) EXPECT_FALSE(record.asObject().at("active").asBool());
    hardware.failReads(kAudioObjectSystemObject, devicesAddress, audio::unspecifiedError);
    EXPECT_EQ(audioDevices(), JsonValue::array());
}

TEST_F(AudioBridgeTest, VolumePercentRoundsHalvesAwayFromZeroAndClamps) {
    // Worked values: 0.125 gives 12.5, which rounds away from zero to 13, and 0.994 gives 99.4,
    // which rounds down to 99. 1.5 and 3e38 clamp to 100 and negatives to 0. NaN maps to 0 and the
    // infinities to their bounds.
    const std::vector<std::pair<float, std::int64_t>> cases = {
        {1.0f, 100}, {0.0f, 0}, {0.125f, 13}, {0.5f, 50}, {0.994f, 99}, {1.5f, 100}, {-0.1f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 100},
        {-std::numeric_limits<float>::infinity(), 0}, {3.0e38f, 100},
    };
    for (const auto& [scalar, percent] : cases) EXPECT_EQ(AudioBridge::volumePercent(scalar), percent) << scalar;

    // The same rule in the answer to the page.
    auto eighth = outputDevice("speakers");
    eighth.volume = 0.125f;
    hardware.setDefaultOutput(hardware.addDevice(eighth));
    attach();
    EXPECT_EQ(audioDevices().asArray().at(0).asObject().at("volume"), JsonValue(13));
}

TEST_F(AudioBridgeTest, VolumeFallsBackFromElementZeroToOneToFullVolume) {
    auto channels = outputDevice("channels");
    channels.volume.reset();
    channels.volumeLeft = 0.25f;
    channels.volumeRight = 0.75f;
    auto none = outputDevice("fixed");
    none.volume.reset();
    none.mute.reset();
    const auto stereo = hardware.addDevice(channels);
    const auto fixed = hardware.addDevice(none);
    hardware.setDefaultOutput(stereo);
    attach();

    // The stereo device has no element-0 volume, so the reading comes from element 1 (0.25), not
    // element 2. The fixed device has neither, so it reads as full volume and unmuted.
    EXPECT_EQ(AudioBridge::outputVolume(stereo), 0.25f);
    EXPECT_EQ(AudioBridge::outputVolume(fixed), 1.0f);
    EXPECT_FALSE(AudioBridge::isMuted(fixed));
    // Listened to through element 1 only; the fixed device gets no listener at all.
    EXPECT_EQ(hardware.listenerCount(stereo, volumeAddress(1)), 1u);
    EXPECT_EQ(hardware.listenerCount(stereo, volumeAddress(2)), 0u);
    EXPECT_EQ(hardware.listenerCount(fixed, volumeAddress(0)) + hardware.listenerCount(fixed, muteAddress), 0u);

    // A page write goes to both channel elements.
    send(R"(["AudioDeviceVolumeChanged","channels",40,false])");
    // 40 percent is written as 0.4 to both channel elements, and nothing is written to element 0.
    EXPECT_EQ(volumeWrites(stereo, 1), std::vector<float>{0.4f});
    EXPECT_EQ(volumeWrites(stereo, 2), std::vector<float>{0.4f});
    EXPECT_TRUE(volumeWrites(stereo, 0).empty());
}

TEST_F(AudioBridgeTest, PageVolumesAreWrittenUnclampedAndMuteAsZeroOrOne) {
    const auto speakers = hardware.addDevice(outputDevice("speakers"));
    hardware.setDefaultOutput(speakers);
    attach();
    hardware.clearWrites();

    // The percent is divided by 100 with no clamping, so 150 becomes 1.5 and -10 becomes -0.1;
    // mute is written as a uint32, 1 or 0.
    send(R"(["AudioDeviceVolumeChanged","speakers",150,true])");
    send(R"(["AudioDeviceVolumeChanged","speakers",-10,false])");
    send(R"(["AudioDeviceVolumeChanged","speakers",50,false])");
    EXPECT_EQ(volumeWrites(speakers, 0), (std::vector<float>{1.5f, -0.1f, 0.5f}));
    std::vector<std::uint32_t> mutes;
    for (const auto& write : hardware.writes()) {
        if (write.address == muteAddress) mutes.push_back(std::get<std::uint32_t>(write.data));
    }
    EXPECT_EQ(mutes, (std::vector<std::uint32_t>{1, 0, 0}));

    // Arguments that do not spell "snb", and UIDs that do not resolve, write nothing.
    hardware.clearWrites();
    send(R"(["AudioDeviceVolumeChanged","speakers",null,false])");
    send(R"(["AudioDeviceVolumeChanged","speakers","50",false])");
    send(R"(["AudioDeviceVolumeChanged","nobody",50,false])");
    EXPECT_TRUE(hardware.writes().empty());
    // Rejected messages leave the applying-volume flag clear.
    EXPECT_FALSE(AudioBridge::isApplyingVolumeChange);
    EXPECT_TRUE(output.lines().empty());
}

TEST_F(AudioBridgeTest, ADisallowedDeviceGetsItsVolumeButNeverBecomesTheDefault) {
    const auto speakers = hardware.addDevice(outputDevice("speakers"));
    const auto headset = hardware.addDevice(outputDevice("bt", audio::transportBluetooth));
    const auto dac = hardware.addDevice(outputDevice("usb-dac", audio::transportUSB));
    hardware.setDefaultOutput(speakers);
    attach();
    hardware.clearWrites();

    // Bluetooth is disallowed as a default, but its volume is still written.
    send(R"(["AudioDeviceVolumeChanged","bt",30,false])");
    EXPECT_EQ(volumeWrites(headset, 0), std::vector<float>{0.3f});

    // All four are rejected: a disallowed device, the input flow, the flow spelled with a capital
    // O, and an unknown UID.
    for (const char* message : {R"(["ActiveAudioDeviceChanged","output","bt"])",
                                R"(["ActiveAudioDeviceChanged","input","usb-dac"])",
                                R"(["ActiveAudioDeviceChanged","Output","usb-dac"])",
                                R"(["ActiveAudioDeviceChanged","output","nobody"])"}) {
        send(message);
        EXPECT_EQ(hardware.defaultOutput(), speakers) << message;
    }
    EXPECT_EQ(defaultOutputWrites(), 0u);
    EXPECT_TRUE(output.lines().empty());

    events.clear();
    // An allowed device becomes the default, and the change reaches the page through the
    // default-output listener.
    send(R"(["ActiveAudioDeviceChanged","output","usb-dac"])");
    EXPECT_EQ(hardware.defaultOutput(), dac);
    EXPECT_EQ(events, (std::vector<Event>{{"ActiveAudioDeviceChanged", JsonValue::array({"output", "usb-dac"})}}));
}

TEST_F(AudioBridgeTest, VolumeEventsAreHeldBackUntilTheClearingWorkItem) {
    const auto speakers = hardware.addDevice(outputDevice("speakers"));
    const auto dac = hardware.addDevice(outputDevice("usb-dac", audio::transportUSB));
    hardware.setDefaultOutput(speakers);
    attach();
    events.clear();

    // A change of another device that reaches the main queue before the clearing work
    // item is held back as well as the page's own change.
    hardware.setValue(dac, volumeAddress(0), 0.3f);
    // Called directly, this sets isApplyingVolumeChange until a queued work item clears it. The
    // dac change queued before that item is therefore held back along with the page's own change.
    AudioBridge::handleAudioDeviceVolumeChanged("speakers", 20, true);
    EXPECT_TRUE(AudioBridge::isApplyingVolumeChange);
    mainLoop.loop().runUntilIdle();
    EXPECT_FALSE(AudioBridge::isApplyingVolumeChange);
    EXPECT_TRUE(events.empty());

    // Afterwards every change is reported, each carrying both values.
    hardware.setValue(dac, volumeAddress(0), 0.125f);
    mainLoop.loop().runUntilIdle();
    // Unmuting speakers also reports the volume of 20 set by the earlier call.
    hardware.setValue(speakers, muteAddress, std::uint32_t{0});
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(events, (std::vector<Event>{
                          {"AudioDeviceVolumeChanged", JsonValue::array({"usb-dac", 13, false})},
                          {"AudioDeviceVolumeChanged", JsonValue::array({"speakers", 20, false})},
                      }));
}

TEST_F(AudioBridgeTest, DeviceListChangesRefreshListenersToExactlyOnePerProperty) {
    const auto speakers = hardware.addDevice(outputDevice("speakers"));
    const auto headset = hardware.addDevice(outputDevice("bt", audio::transportBluetooth));
    hardware.setDefaultOutput(speakers);
    attach();
    events.clear();

    platform::AudioObjectID dac = 0;
    // Each of the three rounds adds a USB device, and the first two remove it again, so three
    // additions and two removals give five device-list events.
    for (int round = 0; round < 3; ++round) {
        dac = hardware.addDevice(outputDevice("usb-dac-" + std::to_string(round), audio::transportUSB));
        mainLoop.loop().runUntilIdle();
        if (round < 2) {
            hardware.removeDevice(dac);
            mainLoop.loop().runUntilIdle();
        }
    }
    EXPECT_EQ(events.size(), 5u);
    for (const auto& event : events) EXPECT_EQ(event, (Event{"AudioDevicesChanged", JsonValue::array({0})}));
    // Only speakers and the last dac are listened to, with exactly one listener for volume and one
    // for mute each; the Bluetooth headset gets none.
    for (auto device : {speakers, dac}) {
        EXPECT_EQ(hardware.listenerCount(device, volumeAddress(0)), 1u);
        EXPECT_EQ(hardware.listenerCount(device, muteAddress), 1u);
    }
    EXPECT_EQ(hardware.listenerCount(headset, volumeAddress(0)) + hardware.listenerCount(headset, muteAddress), 0u);
    // Two listeners not tied to any device, plus volume and mute on each of the two listened
    // devices.
    EXPECT_EQ(hardware.listenerCount(), 2u + 4u);
}

TEST_F(AudioBridgeTest, TheBridgeTakesTheDefaultBackWhenADisallowedDeviceBecomesIt) {
    const auto speakers = hardware.addDevice(outputDevice("speakers"));
    const auto headset = hardware.addDevice(outputDevice("bt", audio::transportBluetooth));
    hardware.setDefaultOutput(speakers);
    attach();
    events.clear();

    // Setting a disallowed default fires the listener, which moves the default back to speakers
    // and reports the move.
    hardware.setDefaultOutput(headset);
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(hardware.defaultOutput(), speakers);
    EXPECT_EQ(events, (std::vector<Event>{{"ActiveAudioDeviceChanged", JsonValue::array({"output", "speakers"})}}));
}

TEST_F(AudioBridgeTest, ADisallowedDefaultMovesOnceAnAllowedDeviceIsListed) {
    const auto headset = hardware.addDevice(outputDevice("bt", audio::transportBluetooth));
    hardware.setDefaultOutput(headset);
    attach();
    EXPECT_EQ(hardware.defaultOutput(), headset);  // nothing allowed to move to yet
    events.clear();

    // Listing an allowed device triggers the move, and the device-list event comes before the
    // default change.
    const auto dac = hardware.addDevice(outputDevice("usb-dac", audio::transportUSB));
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(hardware.defaultOutput(), dac);
    EXPECT_EQ(events, (std::vector<Event>{{"AudioDevicesChanged", JsonValue::array({0})},
                                          {"ActiveAudioDeviceChanged", JsonValue::array({"output", "usb-dac"})}}));

    // With an allowed default, a device-list change moves nothing.
    hardware.addDevice(outputDevice("speakers"));
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(hardware.defaultOutput(), dac);
    // The only default write is the one that chose dac.
    EXPECT_EQ(defaultOutputWrites(), 1u);
}

TEST_F(AudioBridgeTest, AfterDetachNoListenerFiresWhileThePageHandlersStillAct) {
    const auto speakers = hardware.addDevice(outputDevice("speakers"));
    const auto headset = hardware.addDevice(outputDevice("bt", audio::transportBluetooth));
    hardware.setDefaultOutput(speakers);
    attach();
    // A change queued before detach is not delivered after it either.
    hardware.setValue(speakers, volumeAddress(0), 0.5f);
    AudioBridge::detach();
    // Detach removes every listener.
    EXPECT_EQ(hardware.listenerCount(), 0u);
    events.clear();

    hardware.setValue(speakers, volumeAddress(0), 0.25f);
    hardware.setDefaultOutput(headset);
    hardware.addDevice(outputDevice("usb-dac", audio::transportUSB));
    mainLoop.loop().runUntilIdle();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(hardware.defaultOutput(), headset);

    // The page handlers stay registered after detach, so listing, volume writes and default writes
    // still work, but no event is sent.
    EXPECT_EQ(uidsListed(), (std::vector<std::string>{"speakers", "usb-dac"}));
    send(R"(["AudioDeviceVolumeChanged","speakers",70,false])");
    EXPECT_EQ(volumeWrites(speakers, 0).back(), 0.7f);
    send(R"(["ActiveAudioDeviceChanged","output","speakers"])");
    EXPECT_EQ(hardware.defaultOutput(), speakers);
    mainLoop.loop().runUntilIdle();
    EXPECT_TRUE(events.empty());
}

TEST_F(AudioBridgeTest, FailuresToSetTheDefaultArePrintedWithTheSignedStatus) {
    const auto speakers = hardware.addDevice(outputDevice("speakers"));
    const auto headset = hardware.addDevice(outputDevice("bt", audio::transportBluetooth));
    hardware.addDevice(outputDevice("usb-dac", audio::transportUSB));
    hardware.setDefaultOutput(headset);
    mainLoop.loop().runUntilIdle();
    // From here every default write fails with this status.
    hardware.failWrites(kAudioObjectSystemObject, defaultOutputAddress, -10851);
    attach();
    send(R"(["ActiveAudioDeviceChanged","output","usb-dac"])");
    // Printed twice: once when attach tries to move off the headset, and once for the page's
    // request.
    EXPECT_EQ(output.lines(), (std::vector<std::string>{"AudioBridge: failed to set default output device (error -10851)",
                                                        "AudioBridge: failed to set default output device (error -10851)"}));
    EXPECT_EQ(hardware.defaultOutput(), headset);

    // The saved device is gone by detach: its UID no longer resolves.
    hardware.failWrites(kAudioObjectSystemObject, defaultOutputAddress, audio::noError);
    // With the saved headset removed, its UID no longer resolves at detach, and detach prints that
    // failure.
    hardware.removeDevice(headset);
    mainLoop.loop().runUntilIdle();
    AudioBridge::detach();
    EXPECT_EQ(output.lines().back(), "AudioBridge: failed to resolve device UID bt");
    (void)speakers;
}

TEST_F(AudioBridgeTest, AttachingAgainRestoresTheEarlierDefaultBeforeSavingIt) {
    const auto headset = hardware.addDevice(outputDevice("bt", audio::transportBluetooth));
    const auto speakers = hardware.addDevice(outputDevice("speakers"));
    hardware.setDefaultOutput(headset);
    attach();
    EXPECT_EQ(hardware.defaultOutput(), speakers);
    // The second attach restores bt, saves it again and moves off it, so the saved UID stays bt,
    // the default stays speakers and the listeners are not doubled.
    attach();
    EXPECT_EQ(AudioBridge::savedDefaultOutputUID, "bt");
    EXPECT_EQ(hardware.defaultOutput(), speakers);
    EXPECT_EQ(hardware.listenerCount(), 2u + 2u);
    EXPECT_TRUE(kioskBridge->hasQueryHandler("getAudioDevices"));
    EXPECT_TRUE(kioskBridge->hasNotificationHandler("ActiveAudioDeviceChanged"));
    EXPECT_TRUE(kioskBridge->hasNotificationHandler("AudioDeviceVolumeChanged"));
}

}  // namespace
