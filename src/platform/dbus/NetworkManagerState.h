#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace platform::dbus {

// What NetworkManager says of the connection active on one interface.
struct NetworkManagerConnection {
    std::string uuid;  // the active connection's
    std::optional<std::string> dhcpServerIdentifier;  // from its DHCP4 options

    bool operator==(const NetworkManagerConnection&) const = default;
};

// How NetworkManager answered.
struct NetworkManagerAnswer {
    bool reachable = false;  // the bus was there and NetworkManager answered
    std::optional<NetworkManagerConnection> connection;
};

// Asks NetworkManager on the system bus (or on the bus at busAddress) for the active
// connection of the interface. Blocking, each call limited by the time-out and never
// starting the service: call it off the main thread.
NetworkManagerAnswer readNetworkManagerConnection(const std::string& interfaceName,
                                                  const std::optional<std::string>& busAddress = std::nullopt,
                                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

}  // namespace platform::dbus
