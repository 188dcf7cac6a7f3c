#pragma once

#include "platform/core/Result.h"

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A socket address as the C library hands it out (an IPv4 or IPv6 address, or a link
// layer entry of another family).
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    // From a numeric IPv4 or IPv6 text; absent when the text is neither.
    static std::optional<SocketAddress> fromNumericHost(const std::string& text);
    // An entry of another family (a link-layer one, say), without an address to show.
    static SocketAddress ofFamily(int family);
};

// The numeric host form of the address (getnameinfo with NI_NUMERICHOST into a
// zero-filled NI_MAXHOST buffer); absent when the conversion fails.
std::optional<std::string> numericHost(const SocketAddress& address);

// One entry of the interface list (getifaddrs): an interface may have several.
struct InterfaceAddressEntry {
    std::string name;
    std::uint32_t flags = 0;  // IFF_UP, IFF_LOOPBACK, ...
    std::optional<SocketAddress> address;
};

// The machine's global network state, the few values a report needs.
struct NetworkStoreState {
    std::optional<std::string> primaryInterface;
    // The configuration that runs on the primary interface.
    std::optional<std::string> primaryService;
    std::optional<std::string> router;
    std::vector<std::string> dnsServers;
    // The DHCP server that configured the primary interface.
    std::optional<std::string> dhcpServerIdentifier;

    bool operator==(const NetworkStoreState&) const = default;
};

// What name resolution (getaddrinfo, all families and socket types) gave.
struct AddressLookup {
    int code = 0;  // getaddrinfo's return value
    std::vector<SocketAddress> addresses;
};

// Tells whether the system sees a usable network path. The first report after start
// decides; the monitor reports on a thread of its own until it is cancelled.
class PathMonitor {
public:
    virtual ~PathMonitor() = default;
    virtual void start(std::function<void(bool satisfied)> update) = 0;
    virtual void cancel() = 0;
};

// The machine's network facts for diagnostics. The blocking operations run on the
// caller's thread: never call them on the main thread.
class NetworkInformation {
public:
    virtual ~NetworkInformation() = default;
    // Absent when no source of the state can be read at all.
    virtual std::optional<NetworkStoreState> readNetworkStore() = 0;
    // The interface list, or the error of getifaddrs.
    virtual Result<std::vector<InterfaceAddressEntry>> interfaceAddresses() = 0;
    virtual AddressLookup lookUpHost(const std::string& host) = 0;
    // The resolver's text for one of its codes (gai_strerror).
    virtual std::string resolverErrorText(int code) = 0;
    virtual std::shared_ptr<PathMonitor> makePathMonitor() = 0;
};

// The machine's own sources (the Linux backend), one per process.
std::shared_ptr<NetworkInformation> systemNetworkInformation();

}  // namespace platform
