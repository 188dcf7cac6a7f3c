#pragma once

#include "platform/core/NetworkSources.h"

#include <map>

namespace platform {

// Network sources that tests shape and drive: a path monitor whose reports the test
// sends, Wi-Fi interfaces, an authorization that can be decided later, an interface
// list and interface addresses. Installs itself for its life.
class InMemoryNetworkSources final : public NetworkPathMonitor,
                                     public WiFiClient,
                                     public LocationAuthorization,
                                     public NetworkInterfaceList,
                                     public InterfaceAddresses {
public:
    InMemoryNetworkSources();
    ~InMemoryNetworkSources() override;

    // Path monitor: reports go to every running monitor, from the calling thread.
    std::unique_ptr<Running> start(std::function<void(NetworkPath)> update) override;
    void reportPath(NetworkPath path);
    std::size_t runningMonitors() const { return monitors_.size(); }

    // Wi-Fi client.
    std::optional<WiFiInterface> defaultInterface() override { return defaultWiFi; }
    std::optional<std::vector<WiFiInterface>> interfaces() override { return wifiInterfaces; }
    std::optional<WiFiInterface> defaultWiFi;
    std::optional<std::vector<WiFiInterface>> wifiInterfaces;

    // Location authorization: the status, the requests seen, and a decision later.
    std::unique_ptr<LocationManager> makeManager(std::function<void()> didChangeAuthorization) override;
    void decideAuthorization(LocationAuthorizationStatus status);
    LocationAuthorizationStatus authorization = LocationAuthorizationStatus::authorizedAlways;
    int authorizationRequests = 0;
    std::size_t liveManagers() const { return managers_.size(); }

    // Interface list and addresses.
    std::optional<std::vector<NetworkInterfaceRecord>> copyAll() override { return interfaceRecords; }
    std::optional<std::vector<InterfaceAddress>> get() override { return addresses; }
    std::optional<std::vector<NetworkInterfaceRecord>> interfaceRecords = std::vector<NetworkInterfaceRecord>{};
    std::optional<std::vector<InterfaceAddress>> addresses = std::vector<InterfaceAddress>{};
    // An Ethernet interface that is up and running with an IPv4 address, under a name.
    void addWiredInterface(const std::string& bsdName, const std::optional<std::string>& displayName,
                           const char* type = networkInterfaceTypeEthernet);

private:
    std::map<int, std::function<void(NetworkPath)>> monitors_;
    std::map<int, std::function<void()>> managers_;
    int nextId_ = 0;
};

}  // namespace platform
