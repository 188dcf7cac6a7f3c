/*
 * Answers network queries from values a test has set, with each read and write taken under one
 * mutex so any thread may call. Setters replace the store, the interface list or one host's
 * answer, and the matching reads return copies of what was last set. makePathMonitor gives each
 * monitor its own copy of pathReports. Each monitor counts its start and cancel in the owner's
 * counters, so the owner must outlive every monitor that is started or cancelled.
 */
#include "platform/core/InMemoryNetworkInformation.h"

#include <netdb.h>

#include <thread>

namespace platform {

class InMemoryNetworkInformation::Monitor final : public PathMonitor {
public:
    Monitor(InMemoryNetworkInformation* owner, std::vector<bool> reports) : owner_(owner), reports_(std::move(reports)) {}

    // Reports from a thread of its own, as a system monitor does.
    void start(std::function<void(bool)> update) override {
        {
            std::lock_guard lock(owner_->mutex_);
            ++owner_->monitorsStarted_;
        }
        // The thread captures copies of the reports and the callback, not the owner, so it never
        // touches the owner's state. cancel only counts and does not stop these reports. With
        // pathReports {true, false}, update gets true and then false, on this thread.
        std::thread([reports = reports_, update = std::move(update)] {
            for (bool satisfied : reports) update(satisfied);
        }).detach();
    }
    void cancel() override {
        std::lock_guard lock(owner_->mutex_);
        ++owner_->monitorsCancelled_;
    }

private:
    InMemoryNetworkInformation* owner_;
    std::vector<bool> reports_;
};

void InMemoryNetworkInformation::setStore(std::optional<NetworkStoreState> store) {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
}

void InMemoryNetworkInformation::setInterfaces(Result<std::vector<InterfaceAddressEntry>> interfaces) {
    std::lock_guard lock(mutex_);
    interfaces_ = std::move(interfaces);
}

void InMemoryNetworkInformation::setLookup(const std::string& host, AddressLookup lookup) {
    std::lock_guard lock(mutex_);
    lookups_[host] = std::move(lookup);
}

std::optional<NetworkStoreState> InMemoryNetworkInformation::readNetworkStore() {
    std::lock_guard lock(mutex_);
    return store_;
}

Result<std::vector<InterfaceAddressEntry>> InMemoryNetworkInformation::interfaceAddresses() {
    std::lock_guard lock(mutex_);
    return interfaces_;
}

AddressLookup InMemoryNetworkInformation::lookUpHost(const std::string& host) {
    std::lock_guard lock(mutex_);
    // Every call is counted, whether the host is found or not.
    ++lookupCount_;
    auto found = lookups_.find(host);
    if (found == lookups_.end()) return AddressLookup{EAI_NONAME, {}};
    return found->second;
}

// The text comes from the C library's gai_strerror, so codes read as a real resolver's would.
std::string InMemoryNetworkInformation::resolverErrorText(int code) { return gai_strerror(code); }

std::shared_ptr<PathMonitor> InMemoryNetworkInformation::makePathMonitor() {
    std::lock_guard lock(mutex_);
    return std::make_shared<Monitor>(this, pathReports);
}

int InMemoryNetworkInformation::lookupCount() const {
    std::lock_guard lock(mutex_);
    return lookupCount_;
}
int InMemoryNetworkInformation::monitorsStarted() const {
    std::lock_guard lock(mutex_);
    return monitorsStarted_;
}
int InMemoryNetworkInformation::monitorsCancelled() const {
    std::lock_guard lock(mutex_);
    return monitorsCancelled_;
}

}  // namespace platform
