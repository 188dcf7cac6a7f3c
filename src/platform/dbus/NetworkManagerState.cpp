#include "platform/dbus/NetworkManagerState.h"

#include <gio/gio.h>

#include <memory>

namespace platform::dbus {

namespace {

constexpr const char* service = "org.freedesktop.NetworkManager";

struct VariantDeleter {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};

Variant call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* parameters,
             const char* replyType, int timeoutMs) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, service, path, interface, method, parameters,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs,
                                                  nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return Variant(reply);
}

// One property's value, unboxed; absent when it cannot be read.
Variant property(GDBusConnection* bus, const char* path, const char* interface, const char* name, int timeoutMs) {
    Variant reply = call(bus, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
                         "(v)", timeoutMs);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
}

std::optional<std::string> objectPath(const Variant& value) {
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) return std::nullopt;
    std::string path = g_variant_get_string(value.get(), nullptr);
    if (path == "/") return std::nullopt;
    return path;
}

std::optional<std::string> dhcpServerIdentifier(GDBusConnection* bus, const std::string& device, int timeoutMs) {
    auto config = objectPath(property(bus, device.c_str(), "org.freedesktop.NetworkManager.Device", "Dhcp4Config", timeoutMs));
    if (!config) return std::nullopt;
    Variant options = property(bus, config->c_str(), "org.freedesktop.NetworkManager.DHCP4Config", "Options", timeoutMs);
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
    const int timeoutMs = static_cast<int>(timeout.count());
    GError* error = nullptr;
    // A connection of our own: the shared one would tie its messages to the main context.
    gchar* address = busAddress ? g_strdup(busAddress->c_str())
                                : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        if (error != nullptr) g_error_free(error);
        return answer;
    }
    std::unique_ptr<GDBusConnection, ObjectDeleter> bus(g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    g_free(address);
    if (!bus) {
        if (error != nullptr) g_error_free(error);
        return answer;
    }
    Variant device = call(bus.get(), "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                          "GetDeviceByIpIface", g_variant_new("(s)", interfaceName.c_str()), "(o)", timeoutMs);
    if (!device) {
        // Either NetworkManager does not run, or it does not know the interface.
        answer.reachable = property(bus.get(), "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                                    "Version", timeoutMs) != nullptr;
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
        return answer;
    }
    answer.reachable = true;
    const gchar* devicePathText = nullptr;
    g_variant_get(device.get(), "(&o)", &devicePathText);
    const std::string devicePath = devicePathText;
    auto active = objectPath(
        property(bus.get(), devicePath.c_str(), "org.freedesktop.NetworkManager.Device", "ActiveConnection", timeoutMs));
    if (active) {
        Variant uuid = property(bus.get(), active->c_str(), "org.freedesktop.NetworkManager.Connection.Active", "Uuid", timeoutMs);
        if (uuid && g_variant_is_of_type(uuid.get(), G_VARIANT_TYPE_STRING)) {
            answer.connection = NetworkManagerConnection{g_variant_get_string(uuid.get(), nullptr),
                                                         dhcpServerIdentifier(bus.get(), devicePath, timeoutMs)};
        }
    }
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return answer;
}

}  // namespace platform::dbus
