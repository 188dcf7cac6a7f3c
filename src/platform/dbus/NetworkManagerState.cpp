/*
 * Finds the NetworkManager connection active on one named interface over a single bus connection.
 * The interface name gives a device path, the device's ActiveConnection gives the UUID, and the
 * device's Dhcp4Config gives the DHCP server identifier. The identifier is read only once a UUID
 * has been read, so an answer carries a connection only when it has a UUID. The reachable flag
 * separates "NetworkManager answered" from "nothing answered on the bus".
 */
#include "platform/dbus/NetworkManagerState.h"

#include "platform/dbus/NetworkManagerBus.h"

namespace platform::dbus {

namespace {

using nm::call;
using nm::objectPath;
using nm::property;
using nm::Variant;

std::optional<std::string> dhcpServerIdentifier(GDBusConnection* bus, const std::string& device, int timeoutMs) {
    auto config = objectPath(property(bus, device.c_str(), "org.freedesktop.NetworkManager.Device", "Dhcp4Config", timeoutMs));
    if (!config) return std::nullopt;
    Variant options = property(bus, config->c_str(), "org.freedesktop.NetworkManager.DHCP4Config", "Options", timeoutMs);
    // Options must be a vardict for the lookup below. A missing or oddly typed value yields no
    // identifier but leaves the UUID in place.
    if (!options || !g_variant_is_of_type(options.get(), G_VARIANT_TYPE_VARDICT)) return std::nullopt;
    Variant value(g_variant_lookup_value(options.get(), "dhcp_server_identifier", G_VARIANT_TYPE_STRING));
    if (!value) return std::nullopt;
    return std::string(g_variant_get_string(value.get(), nullptr));
}

}  // namespace

NetworkManagerAnswer readNetworkManagerConnection(const std::string& interfaceName,
                                                  const std::optional<std::string>& busAddress,
                                                  std::chrono::milliseconds timeout) {
    NetworkManagerAnswer answer;
    // Each bus call takes plain milliseconds, so the default 500 ms time-out becomes 500.
    const int timeoutMs = static_cast<int>(timeout.count());
    nm::Connection bus = nm::openBus(busAddress);
    if (!bus) return answer;
    Variant device = call(bus.get(), "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                          "GetDeviceByIpIface", g_variant_new("(s)", interfaceName.c_str()), "(o)", timeoutMs);
    // The device lookup failed, so the Version property is probed to tell "NetworkManager is not
    // there" apart from "the interface is unknown".
    if (!device) {
        // Either NetworkManager does not run, or it does not know the interface.
        answer.reachable = property(bus.get(), "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                                    "Version", timeoutMs) != nullptr;
        // Both returns after a successful open close the connection first.
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
        return answer;
    }
    answer.reachable = true;
    const gchar* devicePathText = nullptr;
    // The "&o" pointer is borrowed from the device variant, so it is copied into devicePath
    // straight away.
    g_variant_get(device.get(), "(&o)", &devicePathText);
    const std::string devicePath = devicePathText;
    auto active = objectPath(
        property(bus.get(), devicePath.c_str(), "org.freedesktop.NetworkManager.Device", "ActiveConnection", timeoutMs));
    if (active) {
        Variant uuid = property(bus.get(), active->c_str(), "org.freedesktop.NetworkManager.Connection.Active", "Uuid", timeoutMs);
        if (uuid && g_variant_is_of_type(uuid.get(), G_VARIANT_TYPE_STRING)) {
            // The UUID must be a string. The DHCP identifier inside the connection may still be
            // empty.
            answer.connection = NetworkManagerConnection{g_variant_get_string(uuid.get(), nullptr),
                                                         dhcpServerIdentifier(bus.get(), devicePath, timeoutMs)};
        }
    }
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return answer;
}

}  // namespace platform::dbus
