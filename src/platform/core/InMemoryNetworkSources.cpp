/*
 * Stands in for every network source at once: the constructor installs this object in all five
 * roles, and the destructor installs an empty set. Path monitors and location managers are kept in
 * maps keyed by ids from one shared counter. Each handle removes its own entry when destroyed, so
 * this object must outlive its handles. reportPath and decideAuthorization reach callbacks in the
 * order they were registered.
 */
#include "platform/core/InMemoryNetworkSources.h"

#include <net/if.h>
#include <sys/socket.h>

#include <vector>

namespace platform {

namespace {

struct RunningMonitor final : NetworkPathMonitor::Running {
    std::function<void()> cancel;
    ~RunningMonitor() override { cancel(); }
};

class InMemoryLocationManager final : public LocationManager {
public:
    InMemoryLocationManager(InMemoryNetworkSources& sources, std::function<void()> forget)
        : sources_(sources), forget_(std::move(forget)) {}
    ~InMemoryLocationManager() override { forget_(); }
    LocationAuthorizationStatus authorizationStatus() override { return sources_.authorization; }
    void requestWhenInUseAuthorization() override { ++sources_.authorizationRequests; }

private:
    InMemoryNetworkSources& sources_;
    std::function<void()> forget_;
};

}  // namespace

InMemoryNetworkSources::InMemoryNetworkSources() {
    setNetworkSources(NetworkSources{this, this, this, this, this});
}

InMemoryNetworkSources::~InMemoryNetworkSources() { setNetworkSources(NetworkSources{}); }

std::unique_ptr<NetworkPathMonitor::Running> InMemoryNetworkSources::start(std::function<void(NetworkPath)> update) {
    const int id = nextId_++;
    monitors_.emplace(id, std::move(update));
    auto running = std::make_unique<RunningMonitor>();
    // Destroying the handle stops this monitor's reports. Ids are never reused, so a late cancel
    // cannot remove a newer monitor.
    running->cancel = [this, id] { monitors_.erase(id); };
    return running;
}

void InMemoryNetworkSources::reportPath(NetworkPath path) {
    // The callbacks are copied first, so one of them may start or cancel a monitor without
    // breaking the loop.
    std::vector<std::function<void(NetworkPath)>> updates;
    for (auto& [id, update] : monitors_) updates.push_back(update);
    for (auto& update : updates) update(path);
}

std::unique_ptr<LocationManager> InMemoryNetworkSources::makeManager(std::function<void()> didChangeAuthorization) {
    const int id = nextId_++;
    managers_.emplace(id, std::move(didChangeAuthorization));
    return std::make_unique<InMemoryLocationManager>(*this, [this, id] { managers_.erase(id); });
}

void InMemoryNetworkSources::decideAuthorization(LocationAuthorizationStatus status) {
    // The status is set before the callbacks run, so a manager that asks authorizationStatus() in
    // its callback sees the new status.
    authorization = status;
    std::vector<std::function<void()>> callbacks;
    for (auto& [id, callback] : managers_) callbacks.push_back(callback);
    for (auto& callback : callbacks) callback();
}

void InMemoryNetworkSources::addWiredInterface(const std::string& bsdName, const std::optional<std::string>& displayName,
                                               const char* type) {
    // This dereferences both lists, so neither may have been set to nullopt. A null type gives a
    // record with no type.
    interfaceRecords->push_back({bsdName, displayName, type ? std::optional<std::string>(type) : std::nullopt});
    addresses->push_back({bsdName, IFF_UP | IFF_RUNNING, AF_INET});
}

}  // namespace platform
