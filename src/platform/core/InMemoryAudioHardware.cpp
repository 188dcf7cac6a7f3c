/*
 * Keeps audio hardware in memory: a map from object and address to an optional value, plus a read
 * status and a write status for each entry. Test setters and the AudioHardware overrides share
 * that map, the device list and the write log under one mutex. Listeners live apart and are used
 * on the main thread only. Each real change goes through store, which queues a delivery through
 * dispatchMain. The queued delivery reaches the hardware only through a weak pointer, so it is
 * dropped once the hardware is gone.
 */
#include "platform/core/InMemoryAudioHardware.h"

#include "platform/core/EventLoop.h"

#include <algorithm>

namespace platform {

namespace {

constexpr AudioPropertyAddress defaultOutputAddress{audio::defaultOutputDevice};
constexpr AudioPropertyAddress devicesAddress{audio::devices};
constexpr AudioPropertyAddress deviceForUIDAddress{audio::deviceForUID};

// Output scope, main element by default. Volume passes elements 0, 1 and 2 explicitly for the
// main, left and right channels.
AudioPropertyAddress output(std::uint32_t selector, std::uint32_t element = audio::elementMain) {
    return {selector, audio::scopeOutput, element};
}

}  // namespace

// self_ owns nothing but a copy of this pointer. Queued deliveries hold only weak references to
// it, so once the hardware and self_ are destroyed their lock fails and they do nothing.
InMemoryAudioHardware::InMemoryAudioHardware() : self_(std::make_shared<InMemoryAudioHardware*>(this)) {
    // Seeds the system object with default output 0 and an empty device list. It also adds a
    // translation entry, whose stored value only fixes the variant type, because getPropertyData
    // works out the translation itself.
    properties_[{kAudioObjectSystemObject, defaultOutputAddress}].value = AudioObjectID{0};
    properties_[{kAudioObjectSystemObject, devicesAddress}].value = std::vector<AudioObjectID>{};
    properties_[{kAudioObjectSystemObject, deviceForUIDAddress}].value = AudioValueTranslation{};
}

// An entry with no value counts as absent. failReads or failWrites on a property that was never
// set leaves such an entry, so reading it still gives unknownPropertyError rather than the status
// set.
InMemoryAudioHardware::Property* InMemoryAudioHardware::find(const Key& key) {
    auto found = properties_.find(key);
    return found == properties_.end() || !found->second.value ? nullptr : &found->second;
}

const InMemoryAudioHardware::Property* InMemoryAudioHardware::find(const Key& key) const {
    auto found = properties_.find(key);
    return found == properties_.end() || !found->second.value ? nullptr : &found->second;
}

AudioObjectID InMemoryAudioHardware::addDevice(const Device& device) {
    std::lock_guard lock(mutex_);
    // Ids start at 100 and only grow, so no device is ever 0. Example: the first device is 100 and
    // its single stream id is 100*10+1 = 1001.
    const AudioObjectID id = nextDevice_++;
    // Writes the value directly, bypassing store, so a device's own properties appear without any
    // notification. Only the device-list change is announced.
    auto put = [&](const AudioPropertyAddress& address, AudioPropertyData data) {
        properties_[{id, address}].value = std::move(data);
    };
    if (device.uid) put({audio::deviceUID}, *device.uid);
    if (device.name) put({audio::name}, *device.name);
    if (device.transport) put({audio::transportType}, *device.transport);
    // The streams property is always present; it is an empty list when outputStreams is false.
    put(output(audio::streams), device.outputStreams ? std::vector<AudioObjectID>{id * 10 + 1}
                                                     : std::vector<AudioObjectID>{});
    if (device.volume) put(output(audio::volumeScalar, 0), *device.volume);
    if (device.volumeLeft) put(output(audio::volumeScalar, 1), *device.volumeLeft);
    if (device.volumeRight) put(output(audio::volumeScalar, 2), *device.volumeRight);
    // Mute is kept as a 32-bit flag of 1 or 0, not as a bool.
    if (device.mute) put(output(audio::mute), std::uint32_t{*device.mute ? 1u : 0u});
    devices_.push_back(id);
    store({kAudioObjectSystemObject, devicesAddress}, devices_);
    return id;
}

void InMemoryAudioHardware::removeDevice(AudioObjectID device) {
    std::lock_guard lock(mutex_);
    // Drops every entry of the device, its read and write statuses included, without notifying
    // anyone about them. Listeners on those addresses stay registered. Removing an unknown id
    // leaves the list equal, so store announces nothing.
    std::erase_if(properties_, [device](const auto& entry) { return entry.first.first == device; });
    std::erase(devices_, device);
    store({kAudioObjectSystemObject, devicesAddress}, devices_);
}

// Unlike a write through setPropertyData, this skips the device-list check and the write log, so
// tests can set 0 or a removed id.
void InMemoryAudioHardware::setDefaultOutput(AudioObjectID device) {
    setValue(kAudioObjectSystemObject, defaultOutputAddress, device);
}

AudioObjectID InMemoryAudioHardware::defaultOutput() const {
    auto current = value(kAudioObjectSystemObject, defaultOutputAddress);
    // The default output is read as 0 after the property is removed. std::get throws if setValue
    // stored another type there.
    return current ? std::get<AudioObjectID>(*current) : 0;
}

void InMemoryAudioHardware::setValue(AudioObjectID object, const AudioPropertyAddress& address,
                                     AudioPropertyData data) {
    std::lock_guard lock(mutex_);
    store({object, address}, std::move(data));
}

void InMemoryAudioHardware::store(const Key& key, AudioPropertyData data) {
    auto& property = properties_[key];
    // A notification is queued only when the property had no value or the new one differs.
    // Example: setting a volume of 0.5 twice announces it once.
    const bool changed = !property.value || *property.value != data;
    property.value = std::move(data);
    if (changed) notifyLater(key);
}

// Removes the entry outright, its statuses included, and notifies no listener.
void InMemoryAudioHardware::removeProperty(AudioObjectID object, const AudioPropertyAddress& address) {
    std::lock_guard lock(mutex_);
    properties_.erase({object, address});
}

void InMemoryAudioHardware::failReads(AudioObjectID object, const AudioPropertyAddress& address, AudioStatus status) {
    std::lock_guard lock(mutex_);
    // Creates the entry if it is missing, but without a value it still reads as unknown.
    properties_[{object, address}].readStatus = status;
}

void InMemoryAudioHardware::failWrites(AudioObjectID object, const AudioPropertyAddress& address, AudioStatus status) {
    std::lock_guard lock(mutex_);
    properties_[{object, address}].writeStatus = status;
}

std::optional<AudioPropertyData> InMemoryAudioHardware::value(AudioObjectID object,
                                                             const AudioPropertyAddress& address) const {
    std::lock_guard lock(mutex_);
    const Property* property = find({object, address});
    return property ? property->value : std::nullopt;
}

std::vector<InMemoryAudioHardware::Write> InMemoryAudioHardware::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void InMemoryAudioHardware::clearWrites() {
    std::lock_guard lock(mutex_);
    writes_.clear();
}

// Takes no lock because listeners are touched only on the main thread.
std::size_t InMemoryAudioHardware::listenerCount(AudioObjectID object, const AudioPropertyAddress& address) const {
    auto found = listeners_.find({object, address});
    return found == listeners_.end() ? 0 : found->second.size();
}

std::size_t InMemoryAudioHardware::listenerCount() const {
    std::size_t count = 0;
    for (const auto& [key, listeners] : listeners_) count += listeners.size();
    return count;
}

bool InMemoryAudioHardware::hasProperty(AudioObjectID object, const AudioPropertyAddress& address) {
    std::lock_guard lock(mutex_);
    return find({object, address}) != nullptr;
}

AudioStatus InMemoryAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                                       std::uint32_t& size) {
    std::lock_guard lock(mutex_);
    const Property* property = find({object, address});
    if (property == nullptr) return audio::unknownPropertyError;
    if (property->readStatus != audio::noError) return property->readStatus;
    // The size is that of the stored value, not of any buffer the caller has.
    size = audioPropertyDataSize(*property->value);
    return audio::noError;
}

AudioStatus InMemoryAudioHardware::getPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                                   AudioPropertyData& data) {
    std::lock_guard lock(mutex_);
    const Property* property = find({object, address});
    if (property == nullptr) return audio::unknownPropertyError;
    if (property->readStatus != audio::noError) return property->readStatus;
    // The caller's variant picks the type it expects. Example: asking for a float property with a
    // 32-bit integer gives badPropertySizeError.
    if (property->value->index() != data.index()) return audio::badPropertySizeError;
    // Any property whose value is a translation is answered by searching devices_ in list order
    // for the first device with a readable UID equal to the input. With no match the output is
    // kAudioObjectUnknown and the status is still noError.
    if (auto* translation = std::get_if<AudioValueTranslation>(&data)) {
        translation->output = kAudioObjectUnknown;
        for (AudioObjectID device : devices_) {
            const Property* uid = find({device, {audio::deviceUID}});
            if (uid && uid->readStatus == audio::noError && std::get<std::string>(*uid->value) == translation->input) {
                translation->output = device;
                break;
            }
        }
        return audio::noError;
    }
    // Example: with 3 ids stored, a vector of size 2 gets the first 2, one of size 5 shrinks to 3,
    // and one of size 0 gets none.
    if (auto* ids = std::get_if<std::vector<AudioObjectID>>(&data)) {
        const auto& stored = std::get<std::vector<AudioObjectID>>(*property->value);
        // The room given bounds the read, as with a buffer of that many ids.
        const std::size_t count = std::min(ids->size(), stored.size());
        ids->assign(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(count));
        return audio::noError;
    }
    data = *property->value;
    return audio::noError;
}

AudioStatus InMemoryAudioHardware::setPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                                   const AudioPropertyData& data) {
    std::lock_guard lock(mutex_);
    // Logged before any check, so failed and rejected writes appear in writes() too.
    writes_.push_back({object, address, data});
    const Key key{object, address};
    Property* property = find(key);
    if (property == nullptr) return audio::unknownPropertyError;
    if (property->writeStatus != audio::noError) return property->writeStatus;
    if (property->value->index() != data.index()) return audio::badPropertySizeError;
    // A default-output write must name a listed device, else badObjectError and the value stays.
    // Since device ids start at 100, writing 0 this way always fails.
    if (object == kAudioObjectSystemObject && address == defaultOutputAddress &&
        std::ranges::find(devices_, std::get<AudioObjectID>(data)) == devices_.end()) {
        return audio::badObjectError;
    }
    // A write of the current value succeeds but notifies no one.
    store(key, data);
    return audio::noError;
}

// No lock, for the main thread only. The same listener can be added more than once; each copy is
// called, and each removal takes one copy.
AudioStatus InMemoryAudioHardware::addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                                       AudioPropertyListener listener) {
    listeners_[{object, address}].push_back(std::move(listener));
    return audio::noError;
}

AudioStatus InMemoryAudioHardware::removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                                          const AudioPropertyListener& listener) {
    // Listeners are matched with ==. One not registered at this address gives
    // unknownPropertyError.
    auto found = listeners_.find({object, address});
    if (found == listeners_.end()) return audio::unknownPropertyError;
    auto& list = found->second;
    auto position = std::ranges::find(list, listener);
    if (position == list.end()) return audio::unknownPropertyError;
    list.erase(position);
    // An emptied list is erased, so the two listenerCount methods and deliver treat the address as
    // having no listeners.
    if (list.empty()) listeners_.erase(found);
    return audio::noError;
}

void InMemoryAudioHardware::notifyLater(const Key& key) {
    dispatchMain([weak = std::weak_ptr<InMemoryAudioHardware*>(self_), key] {
        if (auto self = weak.lock()) (*self)->deliver(key);
    });
}

// Runs on the main loop from notifyLater, with no lock because listeners_ is main-thread only.
void InMemoryAudioHardware::deliver(const Key& key) {
    auto found = listeners_.find(key);
    if (found == listeners_.end()) return;
    // Iterates over a copy, so listeners may be added or removed during the round. One added in
    // the round is not called until the next change.
    const auto listeners = found->second;
    for (const auto& listener : listeners) {
        // A listener removed by an earlier one in this round is not called.
        auto current = listeners_.find(key);
        if (current == listeners_.end() || std::ranges::find(current->second, listener) == current->second.end()) {
            continue;
        }
        // Each listener hears of exactly one address, the one that changed.
        const AudioPropertyAddress address = key.second;
        (*listener)(std::span<const AudioPropertyAddress>(&address, 1));
    }
}

}  // namespace platform
