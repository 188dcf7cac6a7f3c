#include "platform/linux/LinuxBackends.h"

#include "platform/core/EventLoop.h"
#include "platform/dbus/UPowerPowerSources.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/glib/GLibSignalHandling.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/linux/LinuxNetworkSources.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/randr/RandRDisplaySystem.h"
#include "platform/x11/GdkAssessmentSession.h"
#include "platform/xkb/XkbKeyboardPlatform.h"

#include <malloc.h>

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
    XkbKeyboardPlatform::InstalledSources installedKeyboardSources;
    std::unique_ptr<LinuxNetworkSources> network;
    // What the main loop's first turn holds on to, to see whether these backends still exist.
    std::shared_ptr<Installed*> self = std::make_shared<Installed*>(this);

    // Wanted first by the device bridges, which attach on the main loop's first turn:
    // made then, ahead of them, they keep off the way to the web view.
    void installDeviceServicesOfTheFirstTurn() {
        powerSources = std::make_unique<UPowerPowerSources>();
        keyboard = std::make_unique<XkbKeyboardPlatform>(std::move(installedKeyboardSources));
        network = std::make_unique<LinuxNetworkSources>();
        setPowerSources(powerSources.get());
        setNetworkSources(network->sources());
        // Queued behind the bridges' attach: once the start is done, the heap it freed
        // (the registry's parse, the web view's making) goes back to the system.
        dispatchMain([] { malloc_trim(0); });
    }
};

LinuxBackends::LinuxBackends(const Settings& settings) {
    // The display is opened first, so that it overlaps the session key's generation; a
    // display that cannot be opened is reported where the application starts running.
    openGtkDisplayEarly();
    auto installed = std::make_unique<Installed>();
    setMainEventLoop(&installed->mainLoop);
    setSignalHandling(&installed->signalHandling);
    // PulseAudio is asked now: the audio bridge's first read waits for the server's
    // state only briefly. The window's configuration wants the displays before the first turn.
    installed->audioHardware = std::make_unique<PulseAudioHardware>();
    installed->displays = std::make_unique<RandRDisplaySystem>();
    setAudioHardware(installed->audioHardware.get());
    setDisplaySystem(installed->displays.get());
    setAssessmentSessionFactory(makeGdkAssessmentSessionFactory({.windowTitle = settings.kioskWindowTitle}));
    // The keyboard bridge's attach is the first to want the installed layouts: their
    // reading starts now, on a thread of its own, so that the first turn need not wait.
    installed->installedKeyboardSources = XkbKeyboardPlatform::readInstalledSources();
    dispatchMain([weak = std::weak_ptr<Installed*>(installed->self)] {
        if (auto installed = weak.lock()) (*installed)->installDeviceServicesOfTheFirstTurn();
    });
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
