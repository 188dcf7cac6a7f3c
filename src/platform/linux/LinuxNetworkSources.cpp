#include "platform/linux/LinuxNetworkSources.h"

namespace platform {

namespace {

// Each manager answers for itself; the status never changes, so the callback is unused.
class AuthorizedManager final : public LocationManager {
public:
    LocationAuthorizationStatus authorizationStatus() override { return LocationAuthorizationStatus::authorizedAlways; }
    void requestWhenInUseAuthorization() override {}
};

}  // namespace

std::unique_ptr<LocationManager> AlwaysAuthorizedLocation::makeManager(std::function<void()>) {
    return std::make_unique<AuthorizedManager>();
}

NetworkSources LinuxNetworkSources::sources() {
    return NetworkSources{&pathMonitor_, &wifi_, &location_, &interfaces_, &addresses_};
}

}  // namespace platform
