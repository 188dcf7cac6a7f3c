#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// The machine's audio hardware as a set of objects with properties, the way the audio
// bridge sees it: a system object and one object per output device, each property named
// by an address. Reads and writes answer a status, 0 for success; listeners are added
// and removed by identity and are always called on the main thread.

using AudioObjectID = std::uint32_t;
using AudioStatus = std::int32_t;

// Four ASCII characters packed big-endian, the first in the high byte.
constexpr std::uint32_t fourCharCode(std::string_view code) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

namespace audio {
// Selectors.
constexpr std::uint32_t defaultOutputDevice = fourCharCode("dOut");
constexpr std::uint32_t devices = fourCharCode("dev#");
constexpr std::uint32_t deviceForUID = fourCharCode("duid");
constexpr std::uint32_t streams = fourCharCode("stm#");
constexpr std::uint32_t transportType = fourCharCode("tran");
constexpr std::uint32_t deviceUID = fourCharCode("uid ");
constexpr std::uint32_t name = fourCharCode("lnam");
constexpr std::uint32_t volumeScalar = fourCharCode("volm");
constexpr std::uint32_t mute = fourCharCode("mute");
// Scopes and the main element.
constexpr std::uint32_t scopeGlobal = fourCharCode("glob");
constexpr std::uint32_t scopeOutput = fourCharCode("outp");
constexpr std::uint32_t elementMain = 0;
// Transport types.
constexpr std::uint32_t transportUnknown = 0;
constexpr std::uint32_t transportBuiltIn = fourCharCode("bltn");
constexpr std::uint32_t transportUSB = fourCharCode("usb ");
constexpr std::uint32_t transportFireWire = fourCharCode("1394");
constexpr std::uint32_t transportThunderbolt = fourCharCode("thun");
constexpr std::uint32_t transportBluetooth = fourCharCode("blue");
constexpr std::uint32_t transportVirtual = fourCharCode("virt");
// Statuses.
constexpr AudioStatus noError = 0;
constexpr AudioStatus notRunningError = static_cast<AudioStatus>(fourCharCode("stop"));
constexpr AudioStatus unspecifiedError = static_cast<AudioStatus>(fourCharCode("what"));
constexpr AudioStatus unknownPropertyError = static_cast<AudioStatus>(fourCharCode("who?"));
constexpr AudioStatus badPropertySizeError = static_cast<AudioStatus>(fourCharCode("!siz"));
constexpr AudioStatus illegalOperationError = static_cast<AudioStatus>(fourCharCode("nope"));
constexpr AudioStatus badObjectError = static_cast<AudioStatus>(fourCharCode("!obj"));
}  // namespace audio

struct AudioPropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = audio::scopeGlobal;
    std::uint32_t element = audio::elementMain;
    auto operator<=>(const AudioPropertyAddress&) const = default;
};

// The device-for-UID read: the UID goes in, the device id (0 when none) comes out.
struct AudioValueTranslation {
    std::string input;
    AudioObjectID output = kAudioObjectUnknown;
    bool operator==(const AudioValueTranslation&) const = default;
};

// Property data. A read is handed data of the kind it expects; for a list, the list's
// length is the room given (the read may shorten it, never lengthen it). A string
// stands for a string reference, 8 bytes in the data size.
using AudioPropertyData =
    std::variant<std::uint32_t, float, std::string, std::vector<AudioObjectID>, AudioValueTranslation>;

// The size in bytes that a value takes as property data.
std::uint32_t audioPropertyDataSize(const AudioPropertyData& data);

// A listener is known by its identity: removing takes the very pointer that was added.
// It is called with the addresses that changed, on the main thread.
using AudioPropertyListenerBlock = std::function<void(std::span<const AudioPropertyAddress> addresses)>;
using AudioPropertyListener = std::shared_ptr<const AudioPropertyListenerBlock>;

inline AudioPropertyListener makeAudioPropertyListener(AudioPropertyListenerBlock block) {
    return std::make_shared<const AudioPropertyListenerBlock>(std::move(block));
}

// Reads (hasProperty, getPropertyDataSize, getPropertyData) are safe from any thread;
// writes and listener changes are made on the main thread.
class AudioHardware {
public:
    virtual ~AudioHardware() = default;
    virtual bool hasProperty(AudioObjectID object, const AudioPropertyAddress& address) = 0;
    virtual AudioStatus getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                            std::uint32_t& size) = 0;
    virtual AudioStatus getPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                        AudioPropertyData& data) = 0;
    virtual AudioStatus setPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                        const AudioPropertyData& data) = 0;
    virtual AudioStatus addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                            AudioPropertyListener listener) = 0;
    virtual AudioStatus removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                               const AudioPropertyListener& listener) = 0;
};

// The process-wide audio hardware. Without one installed, it is a machine without audio
// devices: every read of the system object fails and nothing ever changes.
void setAudioHardware(AudioHardware* hardware);
AudioHardware& audioHardware();

}  // namespace platform
