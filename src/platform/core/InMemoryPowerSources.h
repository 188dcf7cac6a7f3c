#pragma once

#include "platform/core/PowerSources.h"

#include <map>
#include <vector>

namespace platform {

// Power sources that tests shape: any list of descriptions, any providing type, no
// information at all, or a notification that cannot be made. Ready at once, unless the
// first answer is held back, as a service on a bus may take its time to give it.
class InMemoryPowerSources final : public PowerSources {
public:
    void whenReady(std::function<void()> ready) override;
    std::optional<PowerSourcesInfo> copyPowerSourcesInfo() override { return info; }
    std::unique_ptr<PowerSourcesNotification> createNotificationSource(std::function<void()> changed) override;

    // Changes the reading and tells every live notification, as the platform would.
    void change(std::optional<PowerSourcesInfo> newInfo);
    // Holds the first answer back: until giveFirstAnswer, readiness waits.
    void holdFirstAnswer() { firstAnswerHeld_ = true; }
    // The first answer arrives: everyone waiting for readiness is told, in order.
    void giveFirstAnswer();
    std::size_t liveNotificationCount() const { return observers_.size(); }

    std::optional<PowerSourcesInfo> info;
    bool notificationsAvailable = true;

private:
    bool firstAnswerHeld_ = false;
    std::vector<std::function<void()>> readyWaiters_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
};

}  // namespace platform
