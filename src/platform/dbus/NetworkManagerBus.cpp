/*
 * Opens a private connection to the system bus and wraps blocking NetworkManager calls. Each
 * GError is dropped, so a failure shows only as a null result. property goes through call with the
 * standard Properties.Get, and objectPath reads such a property's value.
 */
#include "platform/dbus/NetworkManagerBus.h"

namespace platform::dbus::nm {

Connection openBus(const std::optional<std::string>& busAddress, GCancellable* cancellable) {
    GError* error = nullptr;
    // An explicit address is copied, so that both branches give a string that g_free can release
    // below.
    gchar* address = busAddress ? g_strdup(busAddress->c_str())
                                : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, &error);
    if (address == nullptr) {
        if (error != nullptr) g_error_free(error);
        return nullptr;
    }
    // These flags make the connection authenticate as a client and register with the bus daemon,
    // which it needs before it can call services by name.
    Connection bus(g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error));
    g_free(address);
    // The error is dropped; bus is null on failure.
    if (error != nullptr) g_error_free(error);
    return bus;
}

Variant call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* parameters,
             const char* replyType, int timeoutMs, GCancellable* cancellable) {
    GError* error = nullptr;
    // Passing the expected reply type makes GDBus fail on an answer of another type, so reply is
    // null then.
    GVariant* reply = g_dbus_connection_call_sync(bus, service, path, interface, method, parameters,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs,
                                                  cancellable, &error);
    if (error != nullptr) g_error_free(error);
    return Variant(reply);
}

Variant property(GDBusConnection* bus, const char* path, const char* interface, const char* name, int timeoutMs,
                 GCancellable* cancellable) {
    Variant reply = call(bus, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
                         "(v)", timeoutMs, cancellable);
    // The reply is a tuple holding one variant. Reading it with "(v)" gives a new reference to the
    // inner value, which the returned Variant then owns.
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
}

std::optional<std::string> objectPath(const Variant& value) {
    // The type check comes first because g_variant_get_string needs a string-like type.
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) return std::nullopt;
    std::string path = g_variant_get_string(value.get(), nullptr);
    if (path == "/") return std::nullopt;
    return path;
}

}  // namespace platform::dbus::nm
