#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// What the network path monitor reports: the path the machine reaches the network by.
struct NetworkPath {
    bool usesWiFi = false;  // the path goes over a Wi-Fi interface
};

// Reports the network path on a thread of its own: once soon after the start, then on
// every change, until the returned handle is destroyed (the monitor is cancelled).
class NetworkPathMonitor {
public:
    virtual ~NetworkPathMonitor() = default;
    struct Running {
        virtual ~Running() = default;
    };
    virtual std::unique_ptr<Running> start(std::function<void(NetworkPath)> update) = 0;
};

// One Wi-Fi interface as the Wi-Fi client sees it.
struct WiFiInterface {
    std::optional<std::string> interfaceName;
    std::optional<std::string> ssid;                   // the network's name as text
    std::optional<std::vector<std::uint8_t>> ssidData;  // the network's name as bytes
};

// The machine's Wi-Fi interfaces. Main thread.
class WiFiClient {
public:
    virtual ~WiFiClient() = default;
    // The interface of the default route when it is a Wi-Fi interface.
    virtual std::optional<WiFiInterface> defaultInterface() = 0;
    // Every Wi-Fi interface; absent when there is no list.
    virtual std::optional<std::vector<WiFiInterface>> interfaces() = 0;
};

// The authorization that gates SSIDs. Main thread.
enum class LocationAuthorizationStatus : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorizedAlways = 3,
    authorizedWhenInUse = 4,
};

class LocationManager {
public:
    virtual ~LocationManager() = default;
    virtual LocationAuthorizationStatus authorizationStatus() = 0;
    virtual void requestWhenInUseAuthorization() = 0;
};

class LocationAuthorization {
public:
    virtual ~LocationAuthorization() = default;
    // A manager whose changes of authorization call the callback, on any thread.
    virtual std::unique_ptr<LocationManager> makeManager(std::function<void()> didChangeAuthorization) = 0;
};

// What the system's interface list says about one network interface.
struct NetworkInterfaceRecord {
    std::optional<std::string> bsdName;
    std::optional<std::string> localizedDisplayName;
    std::optional<std::string> interfaceType;  // networkInterfaceTypeEthernet, ...Bond, or others
};

inline constexpr const char* networkInterfaceTypeEthernet = "Ethernet";
inline constexpr const char* networkInterfaceTypeBond = "Bond";

class NetworkInterfaceList {
public:
    virtual ~NetworkInterfaceList() = default;
    // Every interface in the system's order; absent when the list cannot be had.
    virtual std::optional<std::vector<NetworkInterfaceRecord>> copyAll() = 0;
};

// One entry of the C library's interface-address list.
struct InterfaceAddress {
    std::string name;
    unsigned flags = 0;
    std::optional<int> family;  // the address family, absent when the entry has no address
};

class InterfaceAddresses {
public:
    virtual ~InterfaceAddresses() = default;
    // Absent when the list cannot be had.
    virtual std::optional<std::vector<InterfaceAddress>> get() = 0;
};

// The interface addresses of this machine (getifaddrs).
class SystemInterfaceAddresses final : public InterfaceAddresses {
public:
    std::optional<std::vector<InterfaceAddress>> get() override;
};

// The installed sources. Without installed ones the machine has no path monitor, no
// Wi-Fi, no location manager and no interface list; the interface addresses are this
// machine's own.
struct NetworkSources {
    NetworkPathMonitor* pathMonitor = nullptr;
    WiFiClient* wifiClient = nullptr;
    LocationAuthorization* locationAuthorization = nullptr;
    NetworkInterfaceList* interfaceList = nullptr;
    InterfaceAddresses* interfaceAddresses = nullptr;
};
void setNetworkSources(const NetworkSources& sources);
NetworkSources networkSources();

}  // namespace platform
