/*
 * Implements the Linux network facts. readNetworkStore joins the default route and DNS servers
 * from the files under files_ with NetworkManager's active connection on that route's interface,
 * and falls back to a lease file for the DHCP server identifier. interfaceAddresses and lookUpHost
 * copy each getifaddrs or getaddrinfo entry into an owned SocketAddress before the C list is
 * freed, so no result points into freed memory. systemNetworkInformation hands every caller the
 * same instance.
 */
#include "platform/linux/LinuxNetworkInformation.h"

#include "platform/core/UrlError.h"
#include "platform/dbus/NetworkManagerState.h"
#include "platform/glib/GLibPathMonitor.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace platform {

// The result is nullopt only when neither the files nor NetworkManager could be read; with
// readable files but no default route, it still carries the DNS servers.
std::optional<NetworkStoreState> LinuxNetworkInformation::readNetworkStore() {
    const auto files = linuxnet::readNetworkFiles(files_);
    NetworkStoreState state;
    state.dnsServers = files.dnsServers;
    bool readable = files.anyReadable;
    if (files.defaultRoute) {
        const std::string& name = files.defaultRoute->interfaceName;
        state.primaryInterface = name;
        state.router = files.defaultRoute->gateway;
        const auto manager = dbus::readNetworkManagerConnection(name, networkManagerBus_);
        readable = readable || manager.reachable;
        if (manager.connection) {
            state.primaryService = manager.connection->uuid;
            state.dhcpServerIdentifier = manager.connection->dhcpServerIdentifier;
        } else {
            // if_nametoindex returns 0 for a name it does not know, so the lease search then gets
            // no index rather than index 0.
            const unsigned index = if_nametoindex(name.c_str());
            state.dhcpServerIdentifier =
                linuxnet::leaseServerIdentifier(files_, name, index != 0 ? std::optional<unsigned>(index) : std::nullopt);
        }
    }
    if (!readable) return std::nullopt;
    return state;
}

Result<std::vector<InterfaceAddressEntry>> LinuxNetworkInformation::interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // errno is saved before strerror or any other call can overwrite it.
        const int code = errno;
        return Error("NSPOSIXErrorDomain", code, std::strerror(code));
    }
    std::vector<InterfaceAddressEntry> entries;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // A null name becomes an empty string, and an entry without an address is still listed,
        // with no address.
        InterfaceAddressEntry item{entry->ifa_name != nullptr ? entry->ifa_name : "", entry->ifa_flags, std::nullopt};
        if (entry->ifa_addr != nullptr) {
            SocketAddress address;
            const int family = entry->ifa_addr->sa_family;
            // IPv4 and IPv6 copy their whole sockaddr; any other family copies only the family
            // field, so the copy never reads past a structure of unknown size.
            const socklen_t length = family == AF_INET    ? sizeof(sockaddr_in)
                                     : family == AF_INET6 ? sizeof(sockaddr_in6)
                                                          : sizeof(sa_family_t);
            std::memcpy(&address.storage, entry->ifa_addr, length);
            address.length = length;
            item.address = address;
        }
        entries.push_back(std::move(item));
    }
    freeifaddrs(list);
    return entries;
}

AddressLookup LinuxNetworkInformation::lookUpHost(const std::string& host) {
    AddressLookup lookup;
    addrinfo* list = nullptr;
    // On failure only the code is returned, with no addresses and no list to free;
    // resolverErrorText turns the code into text.
    lookup.code = getaddrinfo(host.c_str(), nullptr, nullptr, &list);
    if (lookup.code != 0) return lookup;
    for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        // An entry with no address, or one longer than the storage, is skipped rather than
        // truncated.
        if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        lookup.addresses.push_back(address);
    }
    freeaddrinfo(list);
    return lookup;
}

std::string LinuxNetworkInformation::resolverErrorText(int code) { return gai_strerror(code); }

std::shared_ptr<PathMonitor> LinuxNetworkInformation::makePathMonitor() { return makeGLibPathMonitor(); }

std::shared_ptr<NetworkInformation> systemNetworkInformation() {
    // Never released: diagnostics may still run on other threads while the process exits.
    static auto* const shared = new std::shared_ptr<NetworkInformation>(std::make_shared<LinuxNetworkInformation>());
    return *shared;
}

}  // namespace platform
