#pragma once

#include "platform/core/NetworkSources.h"

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::dbus {

// NetworkManager's wireless devices: each by its interface and the SSID bytes of its
// active access point, and the one of the primary connection as the default.
struct NetworkManagerWiFi {
    std::optional<WiFiInterface> defaultInterface;
    std::vector<WiFiInterface> interfaces;
};

// Asks NetworkManager on the bus. Blocking, each call limited by the time-out and never
// starting the service: call it off the main thread. None when NetworkManager does not
// answer.
std::optional<NetworkManagerWiFi> readNetworkManagerWiFi(GDBusConnection* bus, std::chrono::milliseconds timeout,
                                                         GCancellable* cancellable = nullptr);

// The Wi-Fi client of the page's thread: it only reads the last snapshot that the path
// monitor's thread stored, so that the main thread never waits on the bus. Without a
// snapshot (before the first one, or without NetworkManager) there is no Wi-Fi.
class NetworkManagerWiFiClient final : public WiFiClient {
public:
    void store(std::optional<NetworkManagerWiFi> snapshot);

    std::optional<WiFiInterface> defaultInterface() override;
    std::optional<std::vector<WiFiInterface>> interfaces() override;

private:
    std::mutex lock_;
    std::optional<NetworkManagerWiFi> snapshot_;
};

}  // namespace platform::dbus
