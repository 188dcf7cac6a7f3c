/*
 * Gives the process one shared set of network sources and reads this machine's interface
 * addresses. setNetworkSources replaces the set under a mutex, and networkSources returns a copy
 * made under that mutex. In that copy interfaceAddresses falls back to the system reader, so it is
 * never null; the other pointers stay as installed.
 */
#include "platform/core/NetworkSources.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <mutex>

namespace platform {

std::optional<std::vector<InterfaceAddress>> SystemInterfaceAddresses::get() {
    ifaddrs* list = nullptr;
    // A failing call and an empty list both give nullopt, never an empty vector.
    if (getifaddrs(&list) != 0 || list == nullptr) return std::nullopt;
    std::vector<InterfaceAddress> entries;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // A nameless entry gets an empty name, and family stays absent unless the entry has an
        // address.
        InterfaceAddress address{entry->ifa_name ? entry->ifa_name : "", entry->ifa_flags, std::nullopt};
        if (entry->ifa_addr != nullptr) address.family = entry->ifa_addr->sa_family;
        entries.push_back(std::move(address));
    }
    // Freed only after every name has been copied into its own string.
    freeifaddrs(list);
    return entries;
}

namespace {
std::mutex sourcesLock;
NetworkSources installed;
}  // namespace

void setNetworkSources(const NetworkSources& sources) {
    std::lock_guard lock(sourcesLock);
    installed = sources;
}

NetworkSources networkSources() {
    static SystemInterfaceAddresses systemAddresses;
    std::lock_guard lock(sourcesLock);
    NetworkSources current = installed;
    // The fallback goes into the copy only, so the installed set keeps its null and a later
    // install still takes effect.
    if (current.interfaceAddresses == nullptr) current.interfaceAddresses = &systemAddresses;
    return current;
}

}  // namespace platform
