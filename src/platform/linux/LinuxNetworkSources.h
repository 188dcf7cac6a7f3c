#pragma once

#include "platform/core/NetworkSources.h"
#include "platform/dbus/NetworkManagerWiFi.h"
#include "platform/linux/LinuxNetworkPathMonitor.h"
#include "platform/linux/UdevNetworkInterfaces.h"

namespace platform {

// Linux does not gate SSIDs behind a location authorization: the status is always
// "authorized always" and nothing is ever asked.
class AlwaysAuthorizedLocation final : public LocationAuthorization {
public:
    std::unique_ptr<LocationManager> makeManager(std::function<void()> didChangeAuthorization) override;
};

// The network bridge's sources on Linux: GLib's network monitor and NetworkManager's
// changes as the path monitor, NetworkManager's wireless devices as the Wi-Fi client,
// sysfs and udev as the interface list, getifaddrs for the addresses.
class LinuxNetworkSources {
public:
    LinuxNetworkSources() = default;
    LinuxNetworkSources(const LinuxNetworkSources&) = delete;
    LinuxNetworkSources& operator=(const LinuxNetworkSources&) = delete;

    NetworkSources sources();

private:
    dbus::NetworkManagerWiFiClient wifi_;
    LinuxNetworkPathMonitor pathMonitor_{&wifi_};
    AlwaysAuthorizedLocation location_;
    UdevNetworkInterfaces interfaces_;
    SystemInterfaceAddresses addresses_;
};

}  // namespace platform
