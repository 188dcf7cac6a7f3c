#include "platform/linux/LinuxBackends.h"

#include "platform/dbus/UPowerPowerSources.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/glib/GLibSignalHandling.h"
#include "platform/randr/RandRDisplaySystem.h"
#include "platform/x11/GdkAssessmentSession.h"

namespace platform {

struct LinuxBackends::Installed {
    GLibEventLoop mainLoop;
    GLibSignalHandling signalHandling;
    UPowerPowerSources powerSources;
    RandRDisplaySystem displays;
};

LinuxBackends::LinuxBackends(const Settings& settings) {
    // The main loop first: the device backends post to it.
    auto installed = std::make_unique<Installed>();
    setMainEventLoop(&installed->mainLoop);
    setSignalHandling(&installed->signalHandling);
    setPowerSources(&installed->powerSources);
    setDisplaySystem(&installed->displays);
    setAssessmentSessionFactory(makeGdkAssessmentSessionFactory({.windowTitle = settings.kioskWindowTitle}));
    installed_ = std::move(installed);
}

LinuxBackends::~LinuxBackends() {
    setAssessmentSessionFactory(nullptr);
    setDisplaySystem(nullptr);
    setPowerSources(nullptr);
    setSignalHandling(nullptr);
    setMainEventLoop(nullptr);
}

}  // namespace platform
