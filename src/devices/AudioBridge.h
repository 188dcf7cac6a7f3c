#pragma once

#include "bridge/JsonValue.h"
#include "platform/core/Async.h"
#include "platform/core/AudioHardware.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class KioskBridge;

// The audio device bridge. It shows the page the machine's built-in and cable-connected
// output devices, keeps the default output on one of them while the exam runs, sets a
// device's volume and mute at the page's request, reports changes to the page, and at
// detach gives back the default output that was in force when it attached. All hardware
// access goes through platform::audioHardware().
namespace AudioBridge {

using DeviceID = platform::AudioObjectID;

// One listener as it was handed to the hardware, so that the very same one can be removed.
struct ListenerRegistration {
    platform::AudioObjectID object;
    platform::AudioPropertyAddress address;
    platform::AudioPropertyListener listener;
};

// One entry of the "getAudioDevices" answer.
struct DeviceRecord {
    std::string id;  // the device UID
    std::string displayName;
    std::int64_t volume = 0;  // percent, 0..100
    bool mute = false;
    bool active = false;
    JsonValue toJson() const;
    bool operator==(const DeviceRecord&) const = default;
};

// Module state. Everything but the transport set is touched on the main thread only.
extern std::shared_ptr<KioskBridge> bridge;
extern std::optional<std::string> savedDefaultOutputUID;
extern bool isApplyingVolumeChange;
extern std::vector<ListenerRegistration> systemListeners;
extern std::vector<ListenerRegistration> deviceListeners;
// Built-in, USB, FireWire and Thunderbolt; made once, safe from any thread.
const std::set<std::uint32_t>& allowedTransportTypes();

// Entry points, main thread.
void attach(const std::shared_ptr<KioskBridge>& kioskBridge);
void detach();

// Page handlers.
void handleGetAudioDevices(platform::Completion<JsonValue> answer);
void handleActiveAudioDeviceChanged(const std::string& flow, const std::string& uid);
void handleAudioDeviceVolumeChanged(const std::string& uid, double percent, bool mute);

// Hardware reads and writes.
std::vector<DeviceID> allDeviceIDs();
std::optional<std::string> stringProperty(DeviceID device, std::uint32_t selector);
float outputVolume(DeviceID device);
bool isMuted(DeviceID device);
// Whether the device has an allowed transport; output streams are not looked at.
bool isAllowedOutputDevice(DeviceID device);
// Whether the device has output streams.
bool hasOutputStreams(DeviceID device);
std::optional<DeviceID> deviceIDForUID(const std::string& uid);
void setDefaultOutputDevice(const std::string& uid);
void setVolume(const std::string& uid, bool mute, float scalar);
void switchToFirstAllowedDevice();
std::vector<DeviceRecord> outputDevices();

// The volume percent of a scalar: times 100 in single precision, rounded half away from
// zero, clamped to 0..100 (not a number gives 0).
std::int64_t volumePercent(float scalar);

// Listening.
void startListening();
void refreshDeviceListeners();
void defaultOutputDidChange();
void devicesDidChange();
void deviceVolumeDidChange(DeviceID device, const std::string& uid);

}  // namespace AudioBridge
