#include "platform/linux/LinuxBackends.h"

#include "platform/dbus/UPowerPowerSources.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/glib/GLibSignalHandling.h"
#include "platform/linux/LinuxNetworkSources.h"
#include "platform/randr/RandRDisplaySystem.h"

namespace platform {

struct LinuxBackends::Installed {
    GLibEventLoop mainLoop;
    GLibSignalHandling signalHandling;
    UPowerPowerSources powerSources;
    RandRDisplaySystem displays;
    LinuxNetworkSources network;
};

LinuxBackends::LinuxBackends() {
    // The main loop first: the device backends post to it.
    auto installed = std::make_unique<Installed>();
    setMainEventLoop(&installed->mainLoop);
    setSignalHandling(&installed->signalHandling);
    setPowerSources(&installed->powerSources);
    setDisplaySystem(&installed->displays);
    setNetworkSources(installed->network.sources());
    installed_ = std::move(installed);
}

LinuxBackends::~LinuxBackends() {
    setNetworkSources({});
    setDisplaySystem(nullptr);
    setPowerSources(nullptr);
    setSignalHandling(nullptr);
    setMainEventLoop(nullptr);
}

}  // namespace platform
