#pragma once

#include "platform/core/AudioHardware.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The audio hardware of a PulseAudio server (PipeWire serves the same protocol). The
// server is the system object; its sinks are the devices, with ids of our own that stay
// the same for a sink's life. The default output is the default sink, a device's UID
// its sink name, its name the sink description; the transport comes from the sink's
// "device.bus", else its "device.form_factor". Volume element 0 is the sink's volume as
// a fraction of the nominal volume (all channels), elements 1 and 2 its first two
// channels. Listeners follow the server's subscription events.
//
// The connection runs on a thread of its own (libpulse on a private GLib main context);
// what the server said last is mirrored in memory, so reads are answered at once and
// from any thread. Only the first read waits, for at most the start wait, until the
// first state has arrived or the connection has failed. A server is never started: with
// none reachable there are no devices, the default is 0 and nothing waits; the
// connection is tried again every few seconds, so a server that comes later is found.
// Every connection, the first and each one after the server came back, shows nothing
// until the server's info and its whole sink list are in; then the listeners hear of the
// device list and the default at once.
class PulseAudioHardware final : public AudioHardware {
public:
    struct Options {
        // The server address ("unix:/path/native"); absent, libpulse's usual lookup.
        std::optional<std::string> server;
        std::chrono::milliseconds startWait{1000};
        // How long a change of the default sink waits for the server's answer.
        std::chrono::milliseconds requestWait{1000};
        // How soon a connection is tried again after it failed or was lost.
        std::chrono::milliseconds retryInterval{5000};
    };

    PulseAudioHardware();
    explicit PulseAudioHardware(Options options);
    ~PulseAudioHardware() override;
    PulseAudioHardware(const PulseAudioHardware&) = delete;
    PulseAudioHardware& operator=(const PulseAudioHardware&) = delete;

    // Whether the first state has arrived or the connection has failed.
    bool isSettled() const;
    bool isConnected() const;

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

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The transport type for a sink's "device.bus" and "device.form_factor" properties
// (either may be absent): the bus decides when present.
std::uint32_t pulseTransportType(const std::optional<std::string>& bus, const std::optional<std::string>& formFactor);

}  // namespace platform
