#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text files in which Linux keeps its network state, read without any daemon.
namespace platform::linuxnet {

struct DefaultRoute {
    std::string interfaceName;
    std::optional<std::string> gateway;  // absent for a route without a router
};

// The kernel's default IPv4 route from the text of /proc/net/route: the usable route
// to 0.0.0.0/0 with the lowest metric, first listed on a tie.
std::optional<DefaultRoute> defaultRouteFromRouteTable(std::string_view table);

// The interface of the kernel's default IPv6 route from the text of /proc/net/ipv6_route:
// the usable route to ::/0 with the lowest metric (rejecting routes left out).
std::optional<std::string> defaultIPv6RouteInterface(std::string_view table);

// The "nameserver" addresses of a resolv.conf text, in order.
std::vector<std::string> nameserversFromResolvConf(std::string_view text);

// Whether the list names only systemd-resolved's local stub (127.0.0.53 or 127.0.0.54).
bool namesOnlyResolvedStub(const std::vector<std::string>& nameservers);

// The server identifier of the last lease for the interface in a dhclient lease file.
std::optional<std::string> serverIdentifierFromDhclientLeases(std::string_view text, const std::string& interfaceName);

// SERVER_ADDRESS of a systemd-networkd lease file.
std::optional<std::string> serverAddressFromNetworkdLease(std::string_view text);

// Where the files are; tests point these at fixtures.
struct NetworkFileLocations {
    std::filesystem::path routeTable = "/proc/net/route";
    std::filesystem::path resolvConf = "/etc/resolv.conf";
    std::filesystem::path resolvedUpstream = "/run/systemd/resolve/resolv.conf";
    std::vector<std::filesystem::path> dhclientLeaseDirectories = {"/var/lib/dhcp", "/var/lib/dhclient"};
    std::filesystem::path networkdLeaseDirectory = "/run/systemd/netif/leases";
};

struct NetworkFileState {
    bool anyReadable = false;  // the route table or a resolv.conf could be read
    std::optional<DefaultRoute> defaultRoute;
    std::vector<std::string> dnsServers;
};

// The default route and the DNS servers (the upstream list of systemd-resolved when
// resolv.conf names only its stub).
NetworkFileState readNetworkFiles(const NetworkFileLocations& locations);

// The DHCP server of the interface's lease: dhclient's, else systemd-networkd's
// (which names leases by the interface's index).
std::optional<std::string> leaseServerIdentifier(const NetworkFileLocations& locations, const std::string& interfaceName,
                                                 std::optional<unsigned> interfaceIndex);

std::optional<std::string> readTextFile(const std::filesystem::path& path);

}  // namespace platform::linuxnet
