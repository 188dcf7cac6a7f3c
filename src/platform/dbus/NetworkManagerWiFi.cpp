/*
 * Builds a snapshot of NetworkManager's Wi-Fi devices and keeps the latest snapshot for readers on
 * another thread. readNetworkManagerWiFi lists every device and keeps those whose DeviceType is
 * Wi-Fi. For each, it reads the interface name and the raw SSID bytes of the active access point.
 * It then picks as default the Wi-Fi device found among the primary connection's devices.
 * NetworkManagerWiFiClient swaps whole snapshots under its mutex and answers each query with a
 * copy, so readers never reach the bus.
 */
#include "platform/dbus/NetworkManagerWiFi.h"

#include "platform/dbus/NetworkManagerBus.h"

#include <algorithm>

namespace platform::dbus {

namespace {

constexpr const char* wirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* accessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* activeConnectionInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr guint32 deviceTypeWiFi = 2;  // NM_DEVICE_TYPE_WIFI

std::vector<std::string> objectPaths(GVariant* list) {
    std::vector<std::string> paths;
    // A null or non-"ao" value gives an empty list, so a failed property read simply makes the
    // caller's loop run zero times.
    if (list == nullptr || !g_variant_is_of_type(list, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) return paths;
    GVariantIter iterator;
    g_variant_iter_init(&iterator, list);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iterator, "&o", &path)) paths.emplace_back(path);
    return paths;
}

}  // namespace

std::optional<NetworkManagerWiFi> readNetworkManagerWiFi(GDBusConnection* bus, std::chrono::milliseconds timeout,
                                                         GCancellable* cancellable) {
    if (bus == nullptr) return std::nullopt;
    const int timeoutMs = static_cast<int>(timeout.count());
    nm::Variant devices = nm::call(bus, nm::managerPath, nm::managerInterface, "GetDevices", nullptr, "(ao)", timeoutMs,
                                   cancellable);
    // Only a failed GetDevices returns none. A later failed property read just leaves that field
    // unset or that device out.
    if (!devices) return std::nullopt;
    // The reply is the tuple "(ao)", and child 0 is the array of device paths.
    nm::Variant list(g_variant_get_child_value(devices.get(), 0));

    NetworkManagerWiFi wifi;
    // Holds each kept device's path at the same index as its entry in wifi.interfaces. The lookup
    // further down depends on this, so the two pushes at the end of the loop must stay paired.
    std::vector<std::string> wifiDevices;
    for (const auto& device : objectPaths(list.get())) {
        nm::Variant type = nm::property(bus, device.c_str(), nm::deviceInterface, "DeviceType", timeoutMs, cancellable);
        // A device whose type cannot be read is skipped, like one that is not Wi-Fi.
        if (!type || !g_variant_is_of_type(type.get(), G_VARIANT_TYPE_UINT32) || g_variant_get_uint32(type.get()) != deviceTypeWiFi)
            continue;
        WiFiInterface interface;
        nm::Variant name = nm::property(bus, device.c_str(), nm::deviceInterface, "Interface", timeoutMs, cancellable);
        if (name && g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING))
            interface.interfaceName = g_variant_get_string(name.get(), nullptr);
        const auto accessPoint =
            nm::objectPath(nm::property(bus, device.c_str(), wirelessInterface, "ActiveAccessPoint", timeoutMs, cancellable));
        if (accessPoint) {
            nm::Variant ssid = nm::property(bus, accessPoint->c_str(), accessPointInterface, "Ssid", timeoutMs, cancellable);
            // The SSID is an "ay" of raw bytes, read as a fixed array of 1-byte elements. For
            // example, a 4-byte SSID gives length 4 and a 4-element ssidData.
            if (ssid && g_variant_is_of_type(ssid.get(), G_VARIANT_TYPE_BYTESTRING)) {
                gsize length = 0;
                const auto* bytes = static_cast<const std::uint8_t*>(
                    g_variant_get_fixed_array(ssid.get(), &length, sizeof(std::uint8_t)));
                interface.ssidData = std::vector<std::uint8_t>(bytes, bytes + length);
            }
        }
        wifiDevices.push_back(device);
        wifi.interfaces.push_back(std::move(interface));
    }

    // The default interface is the wireless device of the primary connection.
    const auto primary =
        nm::objectPath(nm::property(bus, nm::managerPath, nm::managerInterface, "PrimaryConnection", timeoutMs, cancellable));
    if (primary) {
        nm::Variant connectionDevices =
            nm::property(bus, primary->c_str(), activeConnectionInterface, "Devices", timeoutMs, cancellable);
        for (const auto& device : objectPaths(connectionDevices.get())) {
            // Example: primary Devices [/Devices/3] and wifiDevices [/Devices/2, /Devices/3] give
            // index 1, so interfaces[1] becomes the default. A primary connection on a wired
            // device leaves no default.
            const auto found = std::find(wifiDevices.begin(), wifiDevices.end(), device);
            if (found == wifiDevices.end()) continue;
            wifi.defaultInterface = wifi.interfaces[static_cast<std::size_t>(found - wifiDevices.begin())];
            break;
        }
    }
    return wifi;
}

// Replaces the whole snapshot at once. Storing none makes both queries answer none.
void NetworkManagerWiFiClient::store(std::optional<NetworkManagerWiFi> snapshot) {
    std::lock_guard guard(lock_);
    snapshot_ = std::move(snapshot);
}

std::optional<WiFiInterface> NetworkManagerWiFiClient::defaultInterface() {
    std::lock_guard guard(lock_);
    if (!snapshot_) return std::nullopt;
    // Copied while the lock is held, so a concurrent store cannot change what is returned.
    return snapshot_->defaultInterface;
}

std::optional<std::vector<WiFiInterface>> NetworkManagerWiFiClient::interfaces() {
    std::lock_guard guard(lock_);
    if (!snapshot_) return std::nullopt;
    return snapshot_->interfaces;
}

}  // namespace platform::dbus
