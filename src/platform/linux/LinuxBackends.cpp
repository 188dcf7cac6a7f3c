#include "platform/linux/LinuxBackends.h"

#include "platform/dbus/UPowerPowerSources.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/glib/GLibSignalHandling.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/linux/LinuxNetworkSources.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/randr/RandRDisplaySystem.h"
#include "platform/x11/GdkAssessmentSession.h"
#include "platform/xkb/XkbKeyboardPlatform.h"

namespace platform {

struct LinuxBackends::Installed {
    GLibEventLoop mainLoop;
    GLibSignalHandling signalHandling;
    // Made once the main loop is installed: they post to it from their own threads.
    // PulseAudio connects at once, on a thread of its own; the audio bridge's first read
    // waits for the server's state only briefly.
    std::unique_ptr<PulseAudioHardware> audioHardware;
    std::unique_ptr<UPowerPowerSources> powerSources;
    std::unique_ptr<RandRDisplaySystem> displays;
    std::unique_ptr<XkbKeyboardPlatform> keyboard;  // installs itself
    std::unique_ptr<LinuxNetworkSources> network;
};

LinuxBackends::LinuxBackends(const Settings& settings) {
    // The display is opened first, so that it overlaps the session key's generation; a
    // display that cannot be opened is reported where the application starts running.
    openGtkDisplayEarly();
    auto installed = std::make_unique<Installed>();
    setMainEventLoop(&installed->mainLoop);
    setSignalHandling(&installed->signalHandling);
    installed->audioHardware = std::make_unique<PulseAudioHardware>();
    installed->powerSources = std::make_unique<UPowerPowerSources>();
    installed->displays = std::make_unique<RandRDisplaySystem>();
    installed->keyboard = std::make_unique<XkbKeyboardPlatform>();
    installed->network = std::make_unique<LinuxNetworkSources>();
    setAudioHardware(installed->audioHardware.get());
    setPowerSources(installed->powerSources.get());
    setDisplaySystem(installed->displays.get());
    setNetworkSources(installed->network->sources());
    setAssessmentSessionFactory(makeGdkAssessmentSessionFactory({.windowTitle = settings.kioskWindowTitle}));
    installed_ = std::move(installed);
}

LinuxBackends::~LinuxBackends() {
    setAssessmentSessionFactory(nullptr);
    setNetworkSources({});
    setDisplaySystem(nullptr);
    setPowerSources(nullptr);
    setAudioHardware(nullptr);
    // The device backends go before the loop they post to.
    installed_->network.reset();
    installed_->keyboard.reset();
    installed_->displays.reset();
    installed_->powerSources.reset();
    installed_->audioHardware.reset();
    setSignalHandling(nullptr);
    setMainEventLoop(nullptr);
}

}  // namespace platform
