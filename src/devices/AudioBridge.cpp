/*
 * Keeps the system default output on a device that has output streams and an allowed transport,
 * and relays device lists, default changes and volume or mute changes between the audio hardware
 * and the page through a KioskBridge. attach saves the current default's UID, moves off a
 * disallowed default, registers the page's query and notifications, and then installs listeners on
 * the system object and on each allowed device. detach removes those listeners, restores the saved
 * default and drops the bridge. All module state lives in namespace-level globals, so only one
 * page bridge is served at a time.
 */
#include "devices/AudioBridge.h"

#include "bridge/KioskBridge.h"
#include "platform/core/EventLoop.h"
#include "platform/core/StandardOutput.h"
#include "platform/core/WorkerPool.h"

#include <cmath>

namespace AudioBridge {

using namespace platform;

// Null while detached, and each report to the page checks it, so a callback that runs then sends
// nothing.
std::shared_ptr<KioskBridge> bridge;
// Empty when the default's UID could not be read at attach; detach then restores nothing.
std::optional<std::string> savedDefaultOutputUID;
// Set by setVolume and cleared by a task it queues on the main loop, so changes the page made
// itself are not reported back to it.
bool isApplyingVolumeChange = false;
// systemListeners is filled once by startListening; deviceListeners is rebuilt by
// refreshDeviceListeners whenever the device list changes.
std::vector<ListenerRegistration> systemListeners;
std::vector<ListenerRegistration> deviceListeners;

namespace {

constexpr AudioPropertyAddress defaultOutputAddress{audio::defaultOutputDevice, audio::scopeGlobal, 0};
constexpr AudioPropertyAddress devicesAddress{audio::devices, audio::scopeGlobal, 0};
constexpr AudioPropertyAddress deviceForUIDAddress{audio::deviceForUID, audio::scopeGlobal, 0};
constexpr AudioPropertyAddress streamsAddress{audio::streams, audio::scopeOutput, 0};
constexpr AudioPropertyAddress transportAddress{audio::transportType, audio::scopeGlobal, 0};
constexpr AudioPropertyAddress muteAddress{audio::mute, audio::scopeOutput, 0};

// Element 0 is the device's main control; setVolume treats 1 and 2 as left and right.
constexpr AudioPropertyAddress volumeAddress(std::uint32_t element) {
    return {audio::volumeScalar, audio::scopeOutput, element};
}

AudioHardware& hardware() { return audioHardware(); }

// The default output device; a failed read gives 0, no device.
DeviceID readDefaultOutputDevice() {
    // The read's status is not checked: the preset 0 is what remains when nothing is written, and
    // any other alternative written back also yields 0.
    AudioPropertyData data = DeviceID{0};
    hardware().getPropertyData(kAudioObjectSystemObject, defaultOutputAddress, data);
    const DeviceID* id = std::get_if<DeviceID>(&data);
    return id ? *id : 0;
}

// Gives nullopt when the element has no volume control or the read fails.
std::optional<float> readVolume(DeviceID device, std::uint32_t element) {
    const auto address = volumeAddress(element);
    if (!hardware().hasProperty(device, address)) return std::nullopt;
    AudioPropertyData data = 0.0f;
    if (hardware().getPropertyData(device, address, data) != audio::noError) return std::nullopt;
    return std::get<float>(data);
}

// An allowed output device: output streams and an allowed transport.
bool isAllowedOutput(DeviceID device) { return hasOutputStreams(device) && isAllowedOutputDevice(device); }

// The same listener object is stored and handed to the hardware, because removal must be given
// that exact listener.
void addListener(std::vector<ListenerRegistration>& list, DeviceID object, const AudioPropertyAddress& address,
                 std::function<void()> action) {
    // The listener ignores the addresses the hardware passes to it.
    auto listener = makeAudioPropertyListener(
        [action = std::move(action)](std::span<const AudioPropertyAddress>) { action(); });
    hardware().addPropertyListener(object, address, listener);
    list.push_back({object, address, std::move(listener)});
}

// The list is cleared, so calling this twice removes nothing a second time.
void removeListeners(std::vector<ListenerRegistration>& list) {
    for (const auto& registration : list) {
        hardware().removePropertyListener(registration.object, registration.address, registration.listener);
    }
    list.clear();
}

}  // namespace

// A function-local static is built once, and its initialisation is thread-safe.
const std::set<std::uint32_t>& allowedTransportTypes() {
    static const std::set<std::uint32_t> types{audio::transportBuiltIn, audio::transportUSB, audio::transportFireWire,
                                               audio::transportThunderbolt};
    return types;
}

// flow is always "output" and tags always an empty array.
JsonValue DeviceRecord::toJson() const {
    return JsonValue::object({{"id", id},
                              {"displayName", displayName},
                              {"flow", "output"},
                              {"tags", JsonValue::array()},
                              {"volume", volume},
                              {"mute", mute},
                              {"active", active}});
}

// detach comes first: it restores the previous attach's saved default, so that restored device is
// what gets saved below.
void attach(const std::shared_ptr<KioskBridge>& kioskBridge) {
    detach();
    bridge = kioskBridge;
    const DeviceID current = readDefaultOutputDevice();
    // Saved before any switch: the user's own default, whatever its transport.
    savedDefaultOutputUID = stringProperty(current, audio::deviceUID);
    // This switch comes before startListening, so it sends no ActiveAudioDeviceChanged to the
    // page.
    if (!isAllowedOutputDevice(current)) switchToFirstAllowedDevice();

    kioskBridge->registerQuery("getAudioDevices", "", [](KioskBridge::Values, Completion<JsonValue> answer) {
        handleGetAudioDevices(std::move(answer));
    });
    kioskBridge->registerNotification("ActiveAudioDeviceChanged", "ss", [](const KioskBridge::Values& values) {
        handleActiveAudioDeviceChanged(std::get<std::string>(values[0]), std::get<std::string>(values[1]));
    });
    kioskBridge->registerNotification("AudioDeviceVolumeChanged", "snb", [](const KioskBridge::Values& values) {
        handleAudioDeviceVolumeChanged(std::get<std::string>(values[0]), std::get<double>(values[1]),
                                       std::get<bool>(values[2]));
    });
    // Listening starts last, once the bridge is set and the handlers are registered.
    startListening();
}

// Listeners are removed before the default is restored, so the restore does not reach
// defaultOutputDidChange, which would switch it back.
void detach() {
    removeListeners(deviceListeners);
    removeListeners(systemListeners);
    if (savedDefaultOutputUID) {
        // Restored whatever its transport.
        setDefaultOutputDevice(*savedDefaultOutputUID);
        savedDefaultOutputUID.reset();
    }
    bridge.reset();
}

// outputDevices reads only the hardware and no module state, so it runs on the pool and answers
// from there.
void handleGetAudioDevices(Completion<JsonValue> answer) {
    runOnPool([answer = std::move(answer)] {
        JsonValue::Array records;
        for (const auto& record : outputDevices()) records.push_back(record.toJson());
        answer(JsonValue(std::move(records)));
    });
}

// Requests for another flow, an unknown UID or a disallowed transport are dropped without a reply.
// The check here is on transport only; output streams are not looked at.
void handleActiveAudioDeviceChanged(const std::string& flow, const std::string& uid) {
    if (flow != "output") return;
    auto device = deviceIDForUID(uid);
    if (!device) return;
    if (isAllowedOutputDevice(*device)) setDefaultOutputDevice(uid);
}

void handleAudioDeviceVolumeChanged(const std::string& uid, double percent, bool mute) {
    // The division happens in double before narrowing: 50 becomes 0.5f and 150 becomes 1.5f.
    setVolume(uid, mute, static_cast<float>(percent / 100.0));
}

std::vector<DeviceID> allDeviceIDs() {
    // A size query is made first, then a buffer of size / sizeof(DeviceID) slots. If either call
    // fails, the result is empty.
    std::uint32_t size = 0;
    if (hardware().getPropertyDataSize(kAudioObjectSystemObject, devicesAddress, size) != audio::noError) return {};
    AudioPropertyData data = std::vector<DeviceID>(size / sizeof(DeviceID), 0);
    if (hardware().getPropertyData(kAudioObjectSystemObject, devicesAddress, data) != audio::noError) return {};
    auto* ids = std::get_if<std::vector<DeviceID>>(&data);
    return ids ? std::move(*ids) : std::vector<DeviceID>{};
}

// Always reads global scope, element 0. A failure or a non-string result gives nullopt.
std::optional<std::string> stringProperty(DeviceID device, std::uint32_t selector) {
    AudioPropertyData data = std::string();
    if (hardware().getPropertyData(device, {selector, audio::scopeGlobal, 0}, data) != audio::noError) {
        return std::nullopt;
    }
    auto* text = std::get_if<std::string>(&data);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Tries element 0, then element 1. A device with neither control reports 1.0, which is 100
// percent.
float outputVolume(DeviceID device) {
    if (auto main = readVolume(device, 0)) return *main;
    if (auto first = readVolume(device, 1)) return *first;
    return 1.0f;
}

// A device without a mute control, or whose read fails, counts as unmuted.
bool isMuted(DeviceID device) {
    if (!hardware().hasProperty(device, muteAddress)) return false;
    AudioPropertyData data = std::uint32_t{0};
    if (hardware().getPropertyData(device, muteAddress, data) != audio::noError) return false;
    return std::get<std::uint32_t>(data) != 0;
}

// A failed transport read counts as disallowed, as does any transport outside
// allowedTransportTypes.
bool isAllowedOutputDevice(DeviceID device) {
    if (device == kAudioObjectUnknown) return false;
    AudioPropertyData data = std::uint32_t{0};
    if (hardware().getPropertyData(device, transportAddress, data) != audio::noError) return false;
    return allowedTransportTypes().contains(std::get<std::uint32_t>(data));
}

bool hasOutputStreams(DeviceID device) {
    std::uint32_t size = 0;
    return hardware().getPropertyDataSize(device, streamsAddress, size) == audio::noError && size > 0;
}

// The UID goes in, and the hardware fills output. kAudioObjectUnknown there means no such device.
std::optional<DeviceID> deviceIDForUID(const std::string& uid) {
    AudioPropertyData data = AudioValueTranslation{uid, kAudioObjectUnknown};
    if (hardware().getPropertyData(kAudioObjectSystemObject, deviceForUIDAddress, data) != audio::noError) {
        return std::nullopt;
    }
    const auto* translation = std::get_if<AudioValueTranslation>(&data);
    if (!translation || translation->output == kAudioObjectUnknown) return std::nullopt;
    return translation->output;
}

// Failures are only printed, and no caller learns of them.
void setDefaultOutputDevice(const std::string& uid) {
    auto device = deviceIDForUID(uid);
    if (!device) {
        printLine("AudioBridge: failed to resolve device UID " + uid);
        return;
    }
    const AudioStatus status = hardware().setPropertyData(kAudioObjectSystemObject, defaultOutputAddress, *device);
    if (status != audio::noError) {
        printLine("AudioBridge: failed to set default output device (error " + std::to_string(status) + ")");
    }
}

// When element 0 exists, elements 1 and 2 are not written. The flag is set before any write, so
// listener calls caused by these writes are ignored.
void setVolume(const std::string& uid, bool mute, float scalar) {
    auto device = deviceIDForUID(uid);
    if (!device) return;
    isApplyingVolumeChange = true;
    // No range check and no transport check: the page's value goes to the hardware as it is.
    if (hardware().hasProperty(*device, volumeAddress(0))) {
        hardware().setPropertyData(*device, volumeAddress(0), scalar);
    } else {
        // Separate left and right controls get the same value.
        if (hardware().hasProperty(*device, volumeAddress(1))) hardware().setPropertyData(*device, volumeAddress(1), scalar);
        if (hardware().hasProperty(*device, volumeAddress(2))) hardware().setPropertyData(*device, volumeAddress(2), scalar);
    }
    if (hardware().hasProperty(*device, muteAddress)) {
        hardware().setPropertyData(*device, muteAddress, std::uint32_t{mute ? 1u : 0u});
    }
    // Listener calls queued before this item find the flag set and report nothing.
    dispatchMain([] { isApplyingVolumeChange = false; });
}

// The order of allDeviceIDs decides which device is chosen. With no allowed device, the default
// stays as it is.
void switchToFirstAllowedDevice() {
    for (DeviceID device : allDeviceIDs()) {
        if (!isAllowedOutput(device)) continue;
        // Only the first allowed device is tried, even when its UID cannot be read.
        if (auto uid = stringProperty(device, audio::deviceUID)) setDefaultOutputDevice(*uid);
        return;
    }
}

// The default is read once, up front, for every record's active flag. Devices whose UID cannot be
// read are left out, because the UID is the record's id.
std::vector<DeviceRecord> outputDevices() {
    const DeviceID current = readDefaultOutputDevice();
    std::vector<DeviceRecord> records;
    for (DeviceID device : allDeviceIDs()) {
        if (!isAllowedOutput(device)) continue;
        auto uid = stringProperty(device, audio::deviceUID);
        if (!uid) continue;
        records.push_back({*uid, stringProperty(device, audio::name).value_or("Unknown"),
                           volumePercent(outputVolume(device)), isMuted(device), device == current});
    }
    return records;
}

// The explicit isnan check is needed because NaN fails both comparisons and would reach llround.
// Examples: 0.25 gives 25, 0.996 gives 99.6 then 100, -0.1 gives 0, and 1.5 gives 100.
std::int64_t volumePercent(float scalar) {
    const float percent = scalar * 100.0f;
    if (std::isnan(percent) || percent <= 0.0f) return 0;
    if (percent >= 100.0f) return 100;
    return std::llround(percent);
}

// System listeners go on first, then one set of listeners per allowed device.
void startListening() {
    addListener(systemListeners, kAudioObjectSystemObject, defaultOutputAddress, [] { defaultOutputDidChange(); });
    addListener(systemListeners, kAudioObjectSystemObject, devicesAddress, [] { devicesDidChange(); });
    refreshDeviceListeners();
}

// The old device listeners are removed first, so each device has at most one volume listener and
// one mute listener. Only element 0, or else element 1, is listened to, so changes on element 2
// alone are not heard. Both listeners call deviceVolumeDidChange, so a mute change also reports
// the volume. The UID is captured when the listener is registered.
void refreshDeviceListeners() {
    removeListeners(deviceListeners);
    for (DeviceID device : allDeviceIDs()) {
        if (!isAllowedOutput(device)) continue;
        auto uid = stringProperty(device, audio::deviceUID);
        if (!uid) continue;
        std::optional<std::uint32_t> element;
        if (hardware().hasProperty(device, volumeAddress(0))) {
            element = 0;
        } else if (hardware().hasProperty(device, volumeAddress(1))) {
            element = 1;
        }
        if (element) {
            addListener(deviceListeners, device, volumeAddress(*element),
                        [device, uid = *uid] { deviceVolumeDidChange(device, uid); });
        }
        if (hardware().hasProperty(device, muteAddress)) {
            addListener(deviceListeners, device, muteAddress, [device, uid = *uid] { deviceVolumeDidChange(device, uid); });
        }
    }
}

// An allowed default whose UID cannot be read is not reported.
void defaultOutputDidChange() {
    const DeviceID current = readDefaultOutputDevice();
    if (isAllowedOutputDevice(current)) {
        auto uid = stringProperty(current, audio::deviceUID);
        if (!uid) return;
        if (bridge) bridge->notifyClient("ActiveAudioDeviceChanged", JsonValue::array({"output", *uid}));
        return;
    }
    // The switch fires this listener again, which then reports the new default.
    switchToFirstAllowedDevice();
}

// Device listeners are rebuilt here, because the hardware's device set may have gained or lost
// members.
void devicesDidChange() {
    if (bridge) bridge->notifyClient("AudioDevicesChanged", JsonValue::array({0}));
    refreshDeviceListeners();
    // A default that was not allowed while no allowed device existed (a server that came
    // back with a Bluetooth default, its other devices listed later) is moved as soon as
    // one arrives. Only while attached: after detach the user's default stays.
    if (bridge && !isAllowedOutputDevice(readDefaultOutputDevice())) switchToFirstAllowedDevice();
}

// Volume and mute are re-read fresh rather than taken from the callback, and are sent together.
void deviceVolumeDidChange(DeviceID device, const std::string& uid) {
    if (isApplyingVolumeChange) return;
    const std::int64_t percent = volumePercent(outputVolume(device));
    const bool muted = isMuted(device);
    if (!bridge) return;
    bridge->notifyClient("AudioDeviceVolumeChanged", JsonValue::array({uid, percent, muted}));
}

}  // namespace AudioBridge
