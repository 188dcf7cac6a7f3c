#pragma once

#include "platform/core/NetworkInformation.h"
#include "platform/linux/LinuxNetworkFiles.h"

#include <optional>
#include <string>

namespace platform {

// The Linux sources of the network facts: the kernel's default route and resolv.conf
// (or systemd-resolved's upstream servers), NetworkManager's active connection on the
// primary interface with its DHCP4 options (else dhclient's or systemd-networkd's
// lease), getifaddrs, getaddrinfo and GLib's network monitor.
class LinuxNetworkInformation final : public NetworkInformation {
public:
    explicit LinuxNetworkInformation(linuxnet::NetworkFileLocations files = {},
                                     std::optional<std::string> networkManagerBus = std::nullopt)
        : files_(std::move(files)), networkManagerBus_(std::move(networkManagerBus)) {}

    std::optional<NetworkStoreState> readNetworkStore() override;
    Result<std::vector<InterfaceAddressEntry>> interfaceAddresses() override;
    AddressLookup lookUpHost(const std::string& host) override;
    std::string resolverErrorText(int code) override;
    std::shared_ptr<PathMonitor> makePathMonitor() override;

private:
    linuxnet::NetworkFileLocations files_;
    std::optional<std::string> networkManagerBus_;
};

}  // namespace platform
