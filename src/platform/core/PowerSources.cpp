/*
 * Holds the process's power-source backend in an atomic pointer, which can be swapped at any time
 * without a lock. powerSources returns the installed backend or, while none is installed, a
 * built-in object that is ready at once, gives no reading and makes no notification.
 */
#include "platform/core/PowerSources.h"

#include <atomic>

namespace platform {

namespace {

// What a machine without any power-source service looks like.
class NoPowerSources final : public PowerSources {
public:
    // Runs the callback at once, on the calling thread.
    void whenReady(std::function<void()> ready) override { ready(); }
    std::optional<PowerSourcesInfo> copyPowerSourcesInfo() override { return std::nullopt; }
    std::unique_ptr<PowerSourcesNotification> createNotificationSource(std::function<void()>) override { return nullptr; }
};

std::atomic<PowerSources*> installedPowerSources{nullptr};

}  // namespace

void setPowerSources(PowerSources* sources) { installedPowerSources.store(sources); }

PowerSources& powerSources() {
    static NoPowerSources none;
    PowerSources* sources = installedPowerSources.load();
    return sources != nullptr ? *sources : none;
}

}  // namespace platform
