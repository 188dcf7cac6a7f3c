/*
 * Reports once whether the network is available: start asks GLib's network monitor on a detached
 * thread, holding the shared system bus first, and a missing monitor counts as unavailable.
 */
#include "platform/glib/GLibPathMonitor.h"

#include "platform/glib/GLibSharedSystemBus.h"

#include <gio/gio.h>

#include <atomic>
#include <thread>

namespace platform {

namespace {

class GLibPathMonitor final : public PathMonitor {
public:
    void start(std::function<void(bool)> update) override {
        // Making GLib's monitor the first time may ask NetworkManager over D-Bus: never
        // on the caller's thread.
        std::thread([cancelled = cancelled_, update = std::move(update)] {
            // Must come before the monitor is first made, since making it may open the bus with
            // exit-on-close.
            holdSharedSystemBusWithoutExitOnClose();
            GNetworkMonitor* monitor = g_network_monitor_get_default();
            const bool available = monitor != nullptr && g_network_monitor_get_network_available(monitor);
            if (!cancelled->load()) update(available);
        }).detach();
    }

    void cancel() override { cancelled_->store(true); }

private:
    // The thread keeps its own copy, so the flag outlives the monitor.
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::shared_ptr<PathMonitor> makeGLibPathMonitor() { return std::make_shared<GLibPathMonitor>(); }

}  // namespace platform
