#pragma once

#include "platform/core/PowerSources.h"

#include <map>

namespace platform {

// Power sources that tests shape: any list of descriptions, any providing type, no
// information at all, or a notification that cannot be made. Ready at once.
class InMemoryPowerSources final : public PowerSources {
public:
    void whenReady(std::function<void()> ready) override { ready(); }
    std::optional<PowerSourcesInfo> copyPowerSourcesInfo() override { return info; }
    std::unique_ptr<PowerSourcesNotification> createNotificationSource(std::function<void()> changed) override;

    // Changes the reading and tells every live notification, as the platform would.
    void change(std::optional<PowerSourcesInfo> newInfo);
    std::size_t liveNotificationCount() const { return observers_.size(); }

    std::optional<PowerSourcesInfo> info;
    bool notificationsAvailable = true;

private:
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
};

}  // namespace platform
