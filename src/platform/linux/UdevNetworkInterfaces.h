#pragma once

#include "platform/core/NetworkSources.h"

#include <optional>
#include <string>

namespace platform {

// What the kernel says of one network interface.
struct KernelInterfaceFacts {
    std::optional<unsigned> arpType;  // sysfs "type": 1 is ARPHRD_ETHER
    bool hasDevice = false;           // a "device" link: hardware behind it
    bool isWireless = false;          // "wireless" or "phy80211", or udev's DEVTYPE wlan
    bool isBondMaster = false;        // "bonding", or udev's DEVTYPE bond
};

// Ethernet for physical Ethernet interfaces that are not wireless, Bond for bonding
// masters, nothing for the rest (wireless, bridges, veth, tun and other virtual ones).
std::optional<std::string> interfaceTypeOf(const KernelInterfaceFacts& facts);

// The model name that udev's hardware database gives for a device's modalias.
std::optional<std::string> hardwareDatabaseModel(const std::string& modalias);

// The kernel's interfaces from sysfs through libudev, in the order of their indexes; the
// display name is the adapter's model from udev's hardware database where it has one.
class UdevNetworkInterfaces final : public NetworkInterfaceList {
public:
    std::optional<std::vector<NetworkInterfaceRecord>> copyAll() override;
};

}  // namespace platform
