/*
 * Keeps one process-wide pointer to the installed audio hardware, falls back to a built-in object
 * that fails every property read and write, and computes the byte size each kind of property data
 * counts for.
 */
#include "platform/core/AudioHardware.h"

#include <atomic>

namespace platform {

namespace {

// What the system sees when no audio backend is installed: no server, no devices.
class NoAudioHardware final : public AudioHardware {
public:
    bool hasProperty(AudioObjectID, const AudioPropertyAddress&) override { return false; }
    AudioStatus getPropertyDataSize(AudioObjectID, const AudioPropertyAddress&, std::uint32_t&) override {
        return audio::notRunningError;
    }
    AudioStatus getPropertyData(AudioObjectID, const AudioPropertyAddress&, AudioPropertyData&) override {
        return audio::notRunningError;
    }
    AudioStatus setPropertyData(AudioObjectID, const AudioPropertyAddress&, const AudioPropertyData&) override {
        return audio::notRunningError;
    }
    AudioStatus addPropertyListener(AudioObjectID, const AudioPropertyAddress&, AudioPropertyListener) override {
        // Adding and removing listeners succeed because nothing here ever changes, so a listener
        // added here is never called.
        return audio::noError;
    }
    AudioStatus removePropertyListener(AudioObjectID, const AudioPropertyAddress&,
                                       const AudioPropertyListener&) override {
        return audio::noError;
    }
};

// Holds a pointer only: setAudioHardware never deletes it, so the installed object must outlive
// every use of audioHardware().
std::atomic<AudioHardware*> installedHardware{nullptr};

}  // namespace

// A list counts four bytes per id, so three device ids give 12; a string counts as an 8-byte
// reference.
std::uint32_t audioPropertyDataSize(const AudioPropertyData& data) {
    struct Size {
        std::uint32_t operator()(std::uint32_t) const { return 4; }
        std::uint32_t operator()(float) const { return 4; }
        std::uint32_t operator()(const std::string&) const { return 8; }
        std::uint32_t operator()(const std::vector<AudioObjectID>& ids) const {
            return static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
        }
        std::uint32_t operator()(const AudioValueTranslation&) const { return 32; }
    };
    return std::visit(Size{}, data);
}

void setAudioHardware(AudioHardware* hardware) { installedHardware.store(hardware); }

AudioHardware& audioHardware() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid when nothing is installed.
    static NoAudioHardware none;
    AudioHardware* hardware = installedHardware.load();
    return hardware != nullptr ? *hardware : none;
}

}  // namespace platform
