#pragma once

#include "platform/core/AudioHardware.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

// Audio hardware held in memory, shaped by tests: devices with any set of properties,
// failing reads and writes, and listeners called on the main thread after each change.
class InMemoryAudioHardware final : public AudioHardware {
public:
    // A device as tests describe it; an absent field is a property the device lacks.
    struct Device {
        std::optional<std::string> uid;
        std::optional<std::string> name;
        std::optional<std::uint32_t> transport = audio::transportBuiltIn;
        bool outputStreams = true;
        std::optional<float> volume = 1.0f;  // element 0
        std::optional<float> volumeLeft;     // element 1
        std::optional<float> volumeRight;    // element 2
        std::optional<bool> mute = false;
    };

    // One write handed to the hardware, successful or not.
    struct Write {
        AudioObjectID object;
        AudioPropertyAddress address;
        AudioPropertyData data;
    };

    InMemoryAudioHardware();

    // Adds a device at the end of the device list (a device-list change).
    AudioObjectID addDevice(const Device& device);
    void removeDevice(AudioObjectID device);
    // The default output device; 0 makes its read give 0.
    void setDefaultOutput(AudioObjectID device);
    AudioObjectID defaultOutput() const;

    // Shapes one property: its value (a change that listeners hear of), its absence, and
    // the statuses of its reads and writes.
    void setValue(AudioObjectID object, const AudioPropertyAddress& address, AudioPropertyData data);
    void removeProperty(AudioObjectID object, const AudioPropertyAddress& address);
    void failReads(AudioObjectID object, const AudioPropertyAddress& address, AudioStatus status);
    void failWrites(AudioObjectID object, const AudioPropertyAddress& address, AudioStatus status);
    std::optional<AudioPropertyData> value(AudioObjectID object, const AudioPropertyAddress& address) const;

    std::vector<Write> writes() const;
    void clearWrites();
    std::size_t listenerCount(AudioObjectID object, const AudioPropertyAddress& address) const;
    std::size_t listenerCount() const;

    bool hasProperty(AudioObjectID object, const AudioPropertyAddress& address) override;
    AudioStatus getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                    std::uint32_t& size) override;
    AudioStatus getPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                AudioPropertyData& data) override;
    AudioStatus setPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                const AudioPropertyData& data) override;
    AudioStatus addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                    AudioPropertyListener listener) override;
    AudioStatus removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                       const AudioPropertyListener& listener) override;

private:
    using Key = std::pair<AudioObjectID, AudioPropertyAddress>;
    struct Property {
        std::optional<AudioPropertyData> value;
        AudioStatus readStatus = audio::noError;
        AudioStatus writeStatus = audio::noError;
    };

    Property* find(const Key& key);
    const Property* find(const Key& key) const;
    void store(const Key& key, AudioPropertyData data);  // caller holds the mutex
    // Calls the listeners of the address on the main thread, later.
    void notifyLater(const Key& key);
    void deliver(const Key& key);

    mutable std::mutex mutex_;
    std::map<Key, Property> properties_;
    std::vector<AudioObjectID> devices_;
    AudioObjectID nextDevice_ = 100;
    std::vector<Write> writes_;
    // Listeners are touched on the main thread only.
    std::map<Key, std::vector<AudioPropertyListener>> listeners_;
    std::shared_ptr<InMemoryAudioHardware*> self_;
};

}  // namespace platform
