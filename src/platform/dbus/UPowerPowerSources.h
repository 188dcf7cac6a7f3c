#pragma once

#include "platform/core/PowerSources.h"

#include <memory>

namespace platform {

// The machine's power sources as UPower on the system bus describes them. Everything is
// asked asynchronously from the moment the object is made, so the start of the
// application never waits for the bus; readings come from what UPower last said.
//
// Mapping: a UPower device of type battery that powers the system is the internal
// battery ("Type" "InternalBattery", "Transport Type" "Internal"), its energy and full
// energy in mWh are "Current Capacity" and "Max Capacity"; the providing type is
// "Battery Power" while UPower says the system runs on battery, else "AC Power".
// Without UPower on the bus there is no power-source information. When UPower or the
// bus itself goes away and comes back, its devices are read again and observers told.
class UPowerPowerSources final : public PowerSources {
public:
    UPowerPowerSources();
    ~UPowerPowerSources() override;
    UPowerPowerSources(const UPowerPowerSources&) = delete;
    UPowerPowerSources& operator=(const UPowerPowerSources&) = delete;

    void whenReady(std::function<void()> ready) override;
    std::optional<PowerSourcesInfo> copyPowerSourcesInfo() override;
    std::unique_ptr<PowerSourcesNotification> createNotificationSource(std::function<void()> changed) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
