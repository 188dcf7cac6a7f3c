/*
 * Simulates power-source readiness and change notifications. Readiness waiters queue only while
 * the first answer is held. Each notification handle removes its observer when destroyed, so it
 * must not outlive this object.
 */
#include "platform/core/InMemoryPowerSources.h"

#include <vector>

namespace platform {

namespace {

struct InMemoryNotification final : PowerSourcesNotification {
    std::function<void()> remove;
    ~InMemoryNotification() override { remove(); }
};

}  // namespace

void InMemoryPowerSources::whenReady(std::function<void()> ready) {
    if (!firstAnswerHeld_) return ready();
    readyWaiters_.push_back(std::move(ready));
}

void InMemoryPowerSources::giveFirstAnswer() {
    firstAnswerHeld_ = false;
    // The flag is cleared and the list moved out first, so a waiter that calls whenReady again
    // runs at once instead of joining the list being walked.
    auto waiters = std::move(readyWaiters_);
    for (auto& waiter : waiters) waiter();
}

std::unique_ptr<PowerSourcesNotification> InMemoryPowerSources::createNotificationSource(std::function<void()> changed) {
    if (!notificationsAvailable) return nullptr;
    const int id = nextObserver_++;
    observers_.emplace(id, std::move(changed));
    auto notification = std::make_unique<InMemoryNotification>();
    notification->remove = [this, id] { observers_.erase(id); };
    return notification;
}

void InMemoryPowerSources::change(std::optional<PowerSourcesInfo> newInfo) {
    // The new value is stored before notifying, so an observer that reads copyPowerSourcesInfo
    // sees it.
    info = std::move(newInfo);
    std::vector<std::function<void()>> callbacks;
    for (auto& [id, callback] : observers_) callbacks.push_back(callback);
    for (auto& callback : callbacks) callback();
}

}  // namespace platform
