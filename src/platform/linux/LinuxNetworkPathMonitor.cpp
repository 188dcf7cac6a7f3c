#include "platform/linux/LinuxNetworkPathMonitor.h"

#include "platform/dbus/NetworkManagerBus.h"
#include "platform/dbus/NetworkManagerWiFi.h"
#include "platform/dbus/SystemBusRetry.h"
#include "platform/glib/GLibPostedWork.h"
#include "platform/glib/GLibSharedSystemBus.h"
#include "platform/linux/LinuxNetworkFiles.h"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <system_error>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

namespace nm = dbus::nm;
using namespace std::chrono_literals;

// Changes of NetworkManager that cannot change the list: signal strength, scan results
// and counters come every few seconds and would only cost refreshes.
bool isNoise(const gchar* member, GVariant* parameters) {
    const std::string_view name = member;
    if (name == "AccessPointAdded" || name == "AccessPointRemoved") return true;
    if (name != "PropertiesChanged") return false;
    GVariant* changed = nullptr;
    bool invalidated = false;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
        changed = g_variant_get_child_value(parameters, 1);
        GVariant* names = g_variant_get_child_value(parameters, 2);
        invalidated = g_variant_n_children(names) > 0;
        g_variant_unref(names);
    } else if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})"))) {
        changed = g_variant_get_child_value(parameters, 0);  // the older per-interface signal
    } else {
        return false;
    }
    static constexpr std::array<std::string_view, 8> noise{"Strength", "LastSeen", "LastScan", "AccessPoints",
                                                           "RxBytes",  "TxBytes",  "Bitrate",  "Speed"};
    bool onlyNoise = !invalidated;
    GVariantIter iterator;
    g_variant_iter_init(&iterator, changed);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iterator, "{&sv}", &key, &value)) {
        g_variant_unref(value);
        if (std::find(noise.begin(), noise.end(), std::string_view(key)) == noise.end()) onlyNoise = false;
    }
    g_variant_unref(changed);
    return onlyNoise;
}

// The implementations of GLib's network monitor to try, GLib's own choice first. Call it
// before pushing a context of one's own: it makes GLib's shared monitor, which belongs
// to the context it is made in and must stay with the main context, as its other users
// (the server check) expect.
std::vector<GType> networkMonitorTypes() {
    GNetworkMonitor* shared = g_network_monitor_get_default();
    std::vector<GType> types;
    if (shared != nullptr) types.push_back(G_OBJECT_TYPE(shared));
    for (const char* fallback : {"GNetworkMonitorNetlink", "GNetworkMonitorBase"})
        if (GType type = g_type_from_name(fallback); type != 0) types.push_back(type);
    return types;
}

// A fresh monitor of the first type that can be made, for the thread-default context.
GNetworkMonitor* makeNetworkMonitor(const std::vector<GType>& types, GCancellable* cancellable) {
    for (GType type : types) {
        if (!g_type_is_a(type, G_TYPE_INITABLE)) continue;
        GError* error = nullptr;
        gpointer made = g_initable_new(type, cancellable, &error, nullptr);
        if (error != nullptr) g_error_free(error);
        if (made != nullptr) return G_NETWORK_MONITOR(made);
    }
    return nullptr;
}

}  // namespace

class LinuxPathThread {
public:
    LinuxPathThread(dbus::NetworkManagerWiFiClient* wifi, NetworkPathFiles files, std::function<void(NetworkPath)> update)
        : wifi_(wifi), files_(std::move(files)), update_(std::move(update)), context_(g_main_context_new()),
          loop_(g_main_loop_new(context_, FALSE)), cancellable_(g_cancellable_new()) {
        thread_ = std::thread([this] { run(); });
    }

    ~LinuxPathThread() {
        stop();
        g_object_unref(cancellable_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Ends the reports and the thread; once, from any thread but this one.
    void stop() {
        std::call_once(stopped_, [this] {
            // Cancelling ends any call to the bus at once; the quit waits in the context
            // until the loop runs, should the thread still be setting up.
            g_cancellable_cancel(cancellable_);
            postToContext(context_, [loop = loop_] { g_main_loop_quit(loop); });
            thread_.join();
        });
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "network-path");
        // Before GLib's monitor takes GLib's shared system-bus connection for NetworkManager.
        holdSharedSystemBusWithoutExitOnClose(cancellable_);
        const auto types = networkMonitorTypes();
        g_main_context_push_thread_default(context_);
        GNetworkMonitor* monitor = makeNetworkMonitor(types, cancellable_);
        gulong changed = 0;
        if (monitor != nullptr)
            changed = g_signal_connect_swapped(monitor, "network-changed",
                                               G_CALLBACK(+[](LinuxPathThread* self) { self->scheduleReport(); }), this);
        if (!connectBus()) scheduleReconnect();
        report();
        g_main_loop_run(loop_);

        cancelTimer(pending_);
        cancelTimer(reconnect_);
        disconnectBus();
        if (monitor != nullptr) {
            g_signal_handler_disconnect(monitor, changed);
            g_object_unref(monitor);
        }
        // Callbacks already queued for this context (unsubscribed signals) run here so
        // that nothing refers to the thread after it ends.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    // A connection of this thread's own, whose signals come to this context:
    // NetworkManager's own changes (another access point, another primary connection)
    // need not change a route. When the bus daemon goes away the connection closes, and
    // a new one is tried until the bus is back.
    bool connectBus() {
        nm::Connection bus = nm::openBus(std::nullopt, cancellable_);
        if (!bus) return false;
        managerSignals_ = g_dbus_connection_signal_subscribe(
            bus.get(), nm::service, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* parameters,
               gpointer self) {
                if (!isNoise(member, parameters)) static_cast<LinuxPathThread*>(self)->scheduleReport();
            },
            this, nullptr);
        managerOwner_ = g_dbus_connection_signal_subscribe(
            bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            nm::service, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
                static_cast<LinuxPathThread*>(self)->scheduleReport();
            },
            this, nullptr);
        closed_ = g_signal_connect_swapped(
            bus.get(), "closed", G_CALLBACK(+[](LinuxPathThread* self) { self->busClosed(); }), this);
        bus_ = bus.release();
        failedConnects_ = 0;
        return true;
    }

    void disconnectBus() {
        if (bus_ == nullptr) return;
        g_signal_handler_disconnect(bus_, closed_);
        g_dbus_connection_signal_unsubscribe(bus_, managerSignals_);
        g_dbus_connection_signal_unsubscribe(bus_, managerOwner_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        bus_ = nullptr;
    }

    // NetworkManager is out of reach until the bus is back: its Wi-Fi is no longer listed.
    void busClosed() {
        disconnectBus();
        scheduleReport();
        scheduleReconnect();
    }

    void scheduleReconnect() {
        startTimer(reconnect_, dbus::systemBusRetryDelay(failedConnects_), &LinuxPathThread::reconnect);
    }

    void reconnect() {
        if (connectBus()) {
            scheduleReport();  // what NetworkManager says on the new bus
        } else {
            ++failedConnects_;
            scheduleReconnect();
        }
    }

    // Bursts of changes make one report.
    void scheduleReport() { startTimer(pending_, 100ms, &LinuxPathThread::report); }

    // A one-shot timer on this thread's context, held in `slot` until it fires (the slot
    // is empty again when `fire` runs) or is cancelled. None starts while one is held or
    // once the monitor stops.
    void startTimer(GSource*& slot, std::chrono::milliseconds delay, void (LinuxPathThread::*fire)()) {
        if (slot != nullptr || g_cancellable_is_cancelled(cancellable_)) return;
        struct Timer {
            LinuxPathThread* self;
            GSource** slot;
            void (LinuxPathThread::*fire)();
        };
        slot = g_timeout_source_new(static_cast<guint>(delay.count()));
        g_source_set_callback(
            slot,
            [](gpointer data) {
                const auto* timer = static_cast<Timer*>(data);
                g_source_unref(std::exchange(*timer->slot, nullptr));
                (timer->self->*timer->fire)();
                return G_SOURCE_REMOVE;
            },
            new Timer{this, &slot, fire}, [](gpointer data) { delete static_cast<Timer*>(data); });
        g_source_attach(slot, context_);
    }

    static void cancelTimer(GSource*& slot) {
        if (slot == nullptr) return;
        g_source_destroy(slot);
        g_source_unref(std::exchange(slot, nullptr));
    }

    void report() {
        if (g_cancellable_is_cancelled(cancellable_)) return;
        if (wifi_ != nullptr) wifi_->store(dbus::readNetworkManagerWiFi(bus_, 500ms, cancellable_));
        const NetworkPath path{defaultRouteIsWireless(files_)};
        if (!g_cancellable_is_cancelled(cancellable_)) update_(path);
    }

    dbus::NetworkManagerWiFiClient* wifi_;
    NetworkPathFiles files_;
    std::function<void(NetworkPath)> update_;
    GMainContext* context_;
    GMainLoop* loop_;
    GCancellable* cancellable_;
    // This thread only:
    GDBusConnection* bus_ = nullptr;
    guint managerSignals_ = 0;
    guint managerOwner_ = 0;
    gulong closed_ = 0;
    GSource* pending_ = nullptr;
    GSource* reconnect_ = nullptr;
    unsigned failedConnects_ = 0;
    std::once_flag stopped_;
    std::thread thread_;
};

// The threads of one monitor, stopped at the latest with the monitor: a handle that
// outlives the backends must not leave a thread reporting into them.
struct NetworkPathThreads {
    std::mutex lock;
    std::set<std::shared_ptr<LinuxPathThread>> running;
};

namespace {

class RunningPath final : public NetworkPathMonitor::Running {
public:
    RunningPath(std::shared_ptr<LinuxPathThread> thread, std::weak_ptr<NetworkPathThreads> threads)
        : thread_(std::move(thread)), threads_(std::move(threads)) {}
    ~RunningPath() override {
        thread_->stop();
        if (auto threads = threads_.lock()) {
            std::lock_guard guard(threads->lock);
            threads->running.erase(thread_);
        }
    }

private:
    std::shared_ptr<LinuxPathThread> thread_;
    std::weak_ptr<NetworkPathThreads> threads_;
};

}  // namespace


bool defaultRouteIsWireless(const NetworkPathFiles& files) {
    std::optional<std::string> interface;
    if (auto table = linuxnet::readTextFile(files.routeTable)) {
        if (auto route = linuxnet::defaultRouteFromRouteTable(*table)) interface = route->interfaceName;
    }
    if (!interface) {
        if (auto table = linuxnet::readTextFile(files.ipv6RouteTable))
            interface = linuxnet::defaultIPv6RouteInterface(*table);
    }
    if (!interface || interface->empty() || interface->find('/') != std::string::npos || *interface == "." ||
        *interface == "..")
        return false;
    std::error_code error;
    const auto device = files.classNet / *interface;
    return std::filesystem::exists(device / "wireless", error) || std::filesystem::exists(device / "phy80211", error);
}

LinuxNetworkPathMonitor::LinuxNetworkPathMonitor(dbus::NetworkManagerWiFiClient* wifi, NetworkPathFiles files)
    : wifi_(wifi), files_(std::move(files)), threads_(std::make_shared<NetworkPathThreads>()) {}

LinuxNetworkPathMonitor::~LinuxNetworkPathMonitor() {
    std::set<std::shared_ptr<LinuxPathThread>> running;
    {
        std::lock_guard guard(threads_->lock);
        running.swap(threads_->running);
    }
    for (const auto& thread : running) thread->stop();
}

std::unique_ptr<NetworkPathMonitor::Running> LinuxNetworkPathMonitor::start(std::function<void(NetworkPath)> update) {
    auto thread = std::make_shared<LinuxPathThread>(wifi_, files_, std::move(update));
    {
        std::lock_guard guard(threads_->lock);
        threads_->running.insert(thread);
    }
    return std::make_unique<RunningPath>(std::move(thread), threads_);
}

}  // namespace platform
