#pragma once

#include "platform/core/NetworkInformation.h"

#include <map>
#include <mutex>

namespace platform {

// Network facts held in memory, for tests: the store, the interface list, the
// resolver's answers by host and the path monitor's reports are what the test sets.
// Safe from any thread.
class InMemoryNetworkInformation final : public NetworkInformation {
public:
    // The path reports every new monitor delivers when it starts, in order.
    std::vector<bool> pathReports = {true};

    void setStore(std::optional<NetworkStoreState> store);
    void setInterfaces(Result<std::vector<InterfaceAddressEntry>> interfaces);
    void setLookup(const std::string& host, AddressLookup lookup);

    std::optional<NetworkStoreState> readNetworkStore() override;
    Result<std::vector<InterfaceAddressEntry>> interfaceAddresses() override;
    // A host without an answer of its own is not found (EAI_NONAME).
    AddressLookup lookUpHost(const std::string& host) override;
    std::string resolverErrorText(int code) override;
    std::shared_ptr<PathMonitor> makePathMonitor() override;

    int lookupCount() const;
    int monitorsStarted() const;
    int monitorsCancelled() const;

private:
    mutable std::mutex mutex_;
    std::optional<NetworkStoreState> store_;
    Result<std::vector<InterfaceAddressEntry>> interfaces_ = std::vector<InterfaceAddressEntry>{};
    std::map<std::string, AddressLookup> lookups_;
    int lookupCount_ = 0;
    int monitorsStarted_ = 0;
    int monitorsCancelled_ = 0;
    class Monitor;
};

}  // namespace platform
