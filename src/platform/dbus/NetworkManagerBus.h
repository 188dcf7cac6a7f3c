#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

// Plain calls to NetworkManager over a GDBus connection, shared by its clients here.
namespace platform::dbus::nm {

inline constexpr const char* service = "org.freedesktop.NetworkManager";
inline constexpr const char* managerPath = "/org/freedesktop/NetworkManager";
inline constexpr const char* managerInterface = "org.freedesktop.NetworkManager";
inline constexpr const char* deviceInterface = "org.freedesktop.NetworkManager.Device";

struct VariantDeleter {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectDeleter>;

// A connection of the caller's own to the system bus (or to the bus at busAddress): the
// shared one would tie its messages to the main context. None when the bus is not there.
Connection openBus(const std::optional<std::string>& busAddress, GCancellable* cancellable = nullptr);

// A blocking call to NetworkManager, limited by the time-out and never starting the
// service; none when it fails or answers another type.
Variant call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* parameters,
             const char* replyType, int timeoutMs, GCancellable* cancellable = nullptr);

// One property's value, unboxed; none when it cannot be read.
Variant property(GDBusConnection* bus, const char* path, const char* interface, const char* name, int timeoutMs,
                 GCancellable* cancellable = nullptr);

// An object path value, none for "/" (NetworkManager's "no object") or another type.
std::optional<std::string> objectPath(const Variant& value);

}  // namespace platform::dbus::nm
