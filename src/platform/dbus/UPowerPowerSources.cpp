#include "platform/dbus/UPowerPowerSources.h"

#include "platform/dbus/SystemBusRetry.h"

#include <gio/gio.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace platform {

namespace {

constexpr const char* upowerName = "org.freedesktop.UPower";
constexpr const char* upowerPath = "/org/freedesktop/UPower";
constexpr const char* upowerInterface = "org.freedesktop.UPower";
constexpr const char* deviceInterface = "org.freedesktop.UPower.Device";
// UPower's device kinds that matter here.
constexpr guint32 kindLinePower = 1;
constexpr guint32 kindBattery = 2;
// Bus calls are asynchronous; this only bounds how long a silent UPower can keep the
// first reading back.
constexpr int callTimeoutMs = 5000;

struct ProxyDeleter {
    void operator()(GDBusProxy* proxy) const {
        g_signal_handlers_disconnect_matched(proxy, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, userData);
        g_object_unref(proxy);
    }
    void* userData;
};
using ProxyPtr = std::unique_ptr<GDBusProxy, ProxyDeleter>;

template <class T>
std::optional<T> cachedProperty(GDBusProxy* proxy, const char* name, const GVariantType* type,
                                T (*get)(GVariant*)) {
    GVariant* value = g_dbus_proxy_get_cached_property(proxy, name);
    if (value == nullptr) return std::nullopt;
    std::optional<T> result;
    if (g_variant_is_of_type(value, type)) result = get(value);
    g_variant_unref(value);
    return result;
}

std::optional<guint32> uint32Property(GDBusProxy* proxy, const char* name) {
    return cachedProperty<guint32>(proxy, name, G_VARIANT_TYPE_UINT32, g_variant_get_uint32);
}
std::optional<double> doubleProperty(GDBusProxy* proxy, const char* name) {
    return cachedProperty<double>(proxy, name, G_VARIANT_TYPE_DOUBLE, g_variant_get_double);
}
std::optional<bool> booleanProperty(GDBusProxy* proxy, const char* name) {
    return cachedProperty<bool>(proxy, name, G_VARIANT_TYPE_BOOLEAN,
                                [](GVariant* v) -> bool { return g_variant_get_boolean(v) != FALSE; });
}

bool isCancelled(GError* error) { return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

// All of it lives on the main thread; bus replies arrive there through GLib's default
// context. Pending replies hold a cancellable, never this object: the destructor cancels
// them, and a cancelled reply touches nothing.
//
// UPower may go away and come back (a restart, an update). The manager's proxy follows
// its name; each time the name gets an owner the devices are enumerated and read again
// from scratch, as at the first start, and the observers hear of it once that listing is
// complete. Device proxies of an earlier owner are dropped: their caches stay empty when
// the new owner had not yet published the device as they reloaded.
//
// The bus itself may go away and come back (a restart of the bus daemon). The connection
// is one of this object's own, not GLib's shared one, which would end the process with
// the bus and, once closed, stays the shared one while anybody holds it. When it closes,
// everything read over it is dropped as when UPower goes away, and a new connection is
// tried until the bus is back; UPower on it is then followed as at the start.
struct UPowerPowerSources::Impl {
    // The connection being made or in use, and the manager's proxy being made on it;
    // replaced with each connection.
    GCancellable* session = g_cancellable_new();
    // The enumeration in flight and its device proxies; replaced by each new listing.
    GCancellable* listing = g_cancellable_new();
    GDBusConnection* connection = nullptr;
    gulong closedHandler = 0;
    guint retrySource = 0;
    unsigned failedConnects = 0;
    ProxyPtr manager{nullptr, ProxyDeleter{this}};
    // Devices in UPower's enumeration order, then in the order they were added.
    std::vector<std::pair<std::string, ProxyPtr>> devices;
    std::size_t pendingDevices = 0;
    // Whether the current owner's devices are all enumerated and read.
    bool enumerating = false;
    bool listed = false;
    bool ready = false;
    std::vector<std::function<void()>> readyWaiters;
    std::map<int, std::function<void()>> observers;
    int nextObserver = 0;

    ~Impl() {
        if (retrySource != 0) g_source_remove(retrySource);
        dropConnection();
        g_object_unref(session);
        g_object_unref(listing);
    }

    void start() { connect(); }

    void connect() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (address == nullptr) {
            g_error_free(error);
            return connectFailed();
        }
        g_dbus_connection_new_for_address(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, session, &Impl::onBus, this);
        g_free(address);
    }

    static void onBus(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
        if (isCancelled(error)) return g_error_free(error);
        auto* self = static_cast<Impl*>(data);
        if (connection == nullptr) {
            g_error_free(error);
            return self->connectFailed();
        }
        self->failedConnects = 0;
        self->connection = connection;
        self->closedHandler = g_signal_connect(connection, "closed", G_CALLBACK(&Impl::onClosed), self);
        g_dbus_proxy_new(connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, upowerName, upowerPath, upowerInterface,
                         self->session, &Impl::onManager, self);
    }

    // No bus (yet): nothing to read for now, but the bus may come.
    void connectFailed() {
        markReady();
        scheduleRetry();
    }

    void scheduleRetry() {
        if (retrySource != 0) return;
        const auto delay = dbus::systemBusRetryDelay(failedConnects++);
        retrySource = g_timeout_add(static_cast<guint>(delay.count()), &Impl::onRetry, this);
    }

    static gboolean onRetry(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->retrySource = 0;
        self->connect();
        return G_SOURCE_REMOVE;
    }

    // The bus went away: what was read over it is gone, as when UPower goes away.
    static void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->dropConnection();
        if (!self->ready) {
            self->markReady();
        } else {
            self->notifyChanged();
        }
        self->scheduleRetry();
    }

    // Ends everything of the current connection: replies still in flight count no more.
    void dropConnection() {
        dropListing();
        manager.reset();
        g_cancellable_cancel(session);
        g_object_unref(session);
        session = g_cancellable_new();
        if (connection != nullptr) {
            g_signal_handler_disconnect(connection, closedHandler);
            g_object_unref(connection);
            connection = nullptr;
        }
    }

    static void onManager(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusProxy* proxy = g_dbus_proxy_new_finish(result, &error);
        if (isCancelled(error)) return g_error_free(error);
        auto* self = static_cast<Impl*>(data);
        if (proxy == nullptr) {
            g_error_free(error);
            return self->markReady();
        }
        self->manager.reset(proxy);
        g_signal_connect(proxy, "g-properties-changed", G_CALLBACK(&Impl::onPropertiesChanged), self);
        g_signal_connect(proxy, "g-signal", G_CALLBACK(&Impl::onManagerSignal), self);
        // GDBus has reloaded the manager's own properties by the time it tells of a new owner.
        g_signal_connect(proxy, "notify::g-name-owner", G_CALLBACK(&Impl::onOwnerChanged), self);
        self->enumerate();
    }

    // Drops what an earlier owner said, and the listing in flight.
    void dropListing() {
        g_cancellable_cancel(listing);
        g_object_unref(listing);
        listing = g_cancellable_new();
        devices.clear();
        pendingDevices = 0;
        enumerating = false;
        listed = false;
    }

    // Starts a listing from scratch.
    void enumerate() {
        dropListing();
        enumerating = true;
        g_dbus_proxy_call(manager.get(), "EnumerateDevices", nullptr, G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, listing,
                          &Impl::onEnumerated, this);
    }

    static void onOwnerChanged(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        gchar* owner = g_dbus_proxy_get_name_owner(self->manager.get());
        if (owner != nullptr) {
            g_free(owner);
            return self->enumerate();
        }
        // Gone: nothing to read until it is back.
        self->dropListing();
        if (!self->ready) return self->markReady();
        self->notifyChanged();
    }

    static void onEnumerated(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
        if (isCancelled(error)) return g_error_free(error);
        auto* self = static_cast<Impl*>(data);
        self->enumerating = false;
        if (reply == nullptr) {
            g_error_free(error);
            return self->listingDone();
        }
        GVariantIter* paths = nullptr;
        const gchar* path = nullptr;
        g_variant_get(reply, "(ao)", &paths);
        while (g_variant_iter_next(paths, "&o", &path)) self->addDevice(path);
        g_variant_iter_free(paths);
        g_variant_unref(reply);
        if (self->pendingDevices == 0) self->listingDone();
    }

    // The listing of the current owner (or the lack of one) is complete: the first time
    // the sources are ready, later it is a change.
    void listingDone() {
        listed = true;
        if (!ready) return markReady();
        notifyChanged();
    }

    // The slot is taken at once so that the order stays UPower's; the proxy fills it.
    void addDevice(const std::string& path) {
        for (const auto& [known, proxy] : devices)
            if (known == path) return;
        devices.emplace_back(path, ProxyPtr{nullptr, ProxyDeleter{this}});
        ++pendingDevices;
        g_dbus_proxy_new(connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, upowerName, path.c_str(), deviceInterface,
                         listing, &Impl::onDevice, new DeviceRequest{this, G_CANCELLABLE(g_object_ref(listing))});
    }

    // A proxy may still be made after its listing was cancelled (GDBus gives up only on
    // some of its steps): the request's own cancellable says whether it still counts.
    struct DeviceRequest {
        Impl* impl;
        GCancellable* listing;
    };

    static void onDevice(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<DeviceRequest> request(static_cast<DeviceRequest*>(data));
        GError* error = nullptr;
        GDBusProxy* proxy = g_dbus_proxy_new_finish(result, &error);
        const bool cancelled = g_cancellable_is_cancelled(request->listing);
        g_object_unref(request->listing);
        if (cancelled) {
            if (error != nullptr) g_error_free(error);
            if (proxy != nullptr) g_object_unref(proxy);
            return;
        }
        auto* self = request->impl;
        --self->pendingDevices;
        if (proxy == nullptr) {
            g_error_free(error);
        } else {
            const std::string path = g_dbus_proxy_get_object_path(proxy);
            bool placed = false;
            for (auto& [known, slot] : self->devices) {
                if (known == path && !slot) {
                    slot.reset(proxy);
                    placed = true;
                    break;
                }
            }
            if (!placed) {
                g_object_unref(proxy);  // removed while it was being made
            } else {
                g_signal_connect(proxy, "g-properties-changed", G_CALLBACK(&Impl::onPropertiesChanged), self);
            }
        }
        if (!self->listed) {
            if (!self->enumerating && self->pendingDevices == 0) self->listingDone();
        } else {
            self->notifyChanged();
        }
    }

    static void onManagerSignal(GDBusProxy*, const gchar*, const gchar* signal, GVariant* parameters, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(o)"))) return;
        const gchar* path = nullptr;
        g_variant_get(parameters, "(&o)", &path);
        if (g_strcmp0(signal, "DeviceAdded") == 0) {
            self->addDevice(path);
        } else if (g_strcmp0(signal, "DeviceRemoved") == 0) {
            std::erase_if(self->devices, [path](const auto& device) { return device.first == path; });
            self->notifyChanged();
        }
    }

    static void onPropertiesChanged(GDBusProxy*, GVariant*, GStrv, gpointer data) {
        static_cast<Impl*>(data)->notifyChanged();
    }

    void markReady() {
        if (ready) return;
        ready = true;
        auto waiters = std::move(readyWaiters);
        for (auto& waiter : waiters) waiter();
    }

    void notifyChanged() {
        if (!ready) return;
        std::vector<std::function<void()>> callbacks;
        for (auto& [id, callback] : observers) callbacks.push_back(callback);
        for (auto& callback : callbacks) callback();
    }

    std::optional<PowerSourcesInfo> snapshot() const {
        // Half a listing is no picture of the machine.
        if (!manager || !listed) return std::nullopt;
        // No owner: UPower is not running, so there is nothing to read.
        gchar* owner = g_dbus_proxy_get_name_owner(manager.get());
        if (owner == nullptr) return std::nullopt;
        g_free(owner);

        PowerSourcesInfo info;
        if (auto onBattery = booleanProperty(manager.get(), "OnBattery"))
            info.providingPowerSourceType = *onBattery ? "Battery Power" : "AC Power";
        info.sources.emplace();
        for (const auto& [path, proxy] : devices) {
            if (!proxy) continue;
            info.sources->push_back(describe(proxy.get()));
        }
        return info;
    }

    static std::optional<PowerSourceDescription> describe(GDBusProxy* device) {
        const auto kind = uint32Property(device, "Type");
        if (!kind) return std::nullopt;
        PowerSourceDescription description;
        const bool powersSystem = booleanProperty(device, "PowerSupply").value_or(false);
        if (*kind == kindBattery && powersSystem) {
            description["Type"] = std::string("InternalBattery");
            description["Transport Type"] = std::string("Internal");
        } else {
            description["Type"] = std::string(*kind == kindLinePower ? "LinePower" : "Accessory");
        }
        // An empty battery bay keeps its description but has no capacities to read.
        if (booleanProperty(device, "IsPresent").value_or(true)) {
            const auto energy = doubleProperty(device, "Energy");
            const auto energyFull = doubleProperty(device, "EnergyFull");
            if (energy && std::isfinite(*energy))
                description["Current Capacity"] = static_cast<std::int64_t>(std::llround(*energy * 1000.0));
            if (energyFull && std::isfinite(*energyFull))
                description["Max Capacity"] = static_cast<std::int64_t>(std::llround(*energyFull * 1000.0));
        }
        return description;
    }
};

namespace {

struct UPowerNotification final : PowerSourcesNotification {
    std::weak_ptr<UPowerPowerSources::Impl> impl;
    int id = 0;
    ~UPowerNotification() override {
        if (auto alive = impl.lock()) alive->observers.erase(id);
    }
};

}  // namespace

UPowerPowerSources::UPowerPowerSources() : impl_(std::make_shared<Impl>()) { impl_->start(); }

UPowerPowerSources::~UPowerPowerSources() = default;

void UPowerPowerSources::whenReady(std::function<void()> ready) {
    if (impl_->ready) return ready();
    impl_->readyWaiters.push_back(std::move(ready));
}

std::optional<PowerSourcesInfo> UPowerPowerSources::copyPowerSourcesInfo() { return impl_->snapshot(); }

std::unique_ptr<PowerSourcesNotification> UPowerPowerSources::createNotificationSource(std::function<void()> changed) {
    auto notification = std::make_unique<UPowerNotification>();
    notification->impl = impl_;
    notification->id = impl_->nextObserver++;
    impl_->observers.emplace(notification->id, std::move(changed));
    return notification;
}

}  // namespace platform
