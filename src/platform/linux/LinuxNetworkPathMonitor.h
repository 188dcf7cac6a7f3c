#pragma once

#include "platform/core/NetworkSources.h"

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

namespace dbus {
class NetworkManagerWiFiClient;
}
struct NetworkPathThreads;

// Where the kernel tells the default route and what an interface is; tests point these
// at fixtures.
struct NetworkPathFiles {
    std::filesystem::path routeTable = "/proc/net/route";
    std::filesystem::path ipv6RouteTable = "/proc/net/ipv6_route";
    std::filesystem::path classNet = "/sys/class/net";
};

// Whether the interface of the kernel's default route (IPv4, else IPv6) is a Wi-Fi one.
bool defaultRouteIsWireless(const NetworkPathFiles& files = {});

// The path monitor over GLib's network monitor, on a thread of its own with its own
// main context (the bridge's path queue): GLib's monitor and NetworkManager's property
// changes on the system bus make it report; before each report it refreshes the Wi-Fi
// client's snapshot from NetworkManager, so that the page's thread reads current facts
// without waiting on the bus. Reports once soon after the start, then on every change,
// until the handle is destroyed. Its connection to the system bus is its own: when the
// bus goes away the snapshot is emptied and reported, and once the bus is back it reads
// NetworkManager there and reports again.
class LinuxNetworkPathMonitor final : public NetworkPathMonitor {
public:
    explicit LinuxNetworkPathMonitor(dbus::NetworkManagerWiFiClient* wifi = nullptr, NetworkPathFiles files = {});
    // Stops the threads of handles that are still alive.
    ~LinuxNetworkPathMonitor() override;
    LinuxNetworkPathMonitor(const LinuxNetworkPathMonitor&) = delete;
    LinuxNetworkPathMonitor& operator=(const LinuxNetworkPathMonitor&) = delete;

    std::unique_ptr<Running> start(std::function<void(NetworkPath)> update) override;

private:
    dbus::NetworkManagerWiFiClient* wifi_;
    NetworkPathFiles files_;
    std::shared_ptr<NetworkPathThreads> threads_;
};

}  // namespace platform
