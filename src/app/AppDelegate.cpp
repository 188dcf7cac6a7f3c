#include "app/AppDelegate.h"

#include "devices/AudioBridge.h"
#include "devices/BatteryBridge.h"
#include "devices/BrightnessBridge.h"
#include "devices/KeyboardBridge.h"
#include "devices/NetworkBridge.h"
#include "platform/core/EventLoop.h"
#include "telemetry/OpenTelemetryManager.h"

AppDelegate::AppDelegate()
    : assessment_(std::make_unique<AssessmentManager>()),
      monitoring_(std::make_unique<MonitoringService>()),
      cleanupSteps_(componentCleanupSteps()) {
    // The key's generation was started at process start and may still run: the delegate
    // takes the manager when it is done, and the start goes on meanwhile.
    EncryptionKeyManager::makeWhenKeyIsReady([weak = weakSelf()](std::unique_ptr<EncryptionKeyManager> made) {
        auto self = weak.lock();
        if (!self) return;
        self->encryptionKeyManager_ = std::move(made);
        self->encryptionKeyManagerMade_ = true;
        auto waiters = std::move(self->encryptionKeyManagerWaiters_);
        for (auto& waiter : waiters) waiter();
    });
}

AppDelegate::AppDelegate(const MakeCleanupSteps& makeCleanupSteps) : AppDelegate() {
    cleanupSteps_ = makeCleanupSteps(*this);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::whenEncryptionKeyManagerMade(std::function<void()> done) {
    if (encryptionKeyManagerMade_) return done();
    encryptionKeyManagerWaiters_.push_back(std::move(done));
}

std::weak_ptr<AppDelegate> AppDelegate::weakSelf() { return std::shared_ptr<AppDelegate>(lifetime_, this); }

void AppDelegate::applicationDidFinishLaunching() {
    platform::windowSystem().setAllowsAutomaticWindowTabbing(false);
    installTerminationSignalHandlers();
    monitoring_->startLoaderProcess();
    // The first check runs now, inside this callback.
    waitForPrimaryWindow(std::make_shared<int>(0), [weak = weakSelf()] {
        if (auto self = weak.lock()) self->configureKioskWindow();
    });
}

void AppDelegate::applicationWillTerminate() {
    cleanupBeforeExit();
    removeTerminationSignalHandlers();
}

void AppDelegate::cleanupBeforeExit() {
    if (didCleanupBeforeExit_) return;
    didCleanupBeforeExit_ = true;
    // A display lost during the clean-up cuts no step short: calls on it return at once,
    // and the process ends after the last step.
    platform::ExitCleanUpScope cleanUp;
    // From here on an exit of the helper, whoever ended it, is part of the exit: not
    // unexpected, and no reason to start it again.
    monitoring_->applicationWillExit();
    cleanupSteps_.stopLoaderProcess();
    cleanupSteps_.detachAudioBridge();
    cleanupSteps_.detachBatteryBridge();
    cleanupSteps_.detachBrightnessBridge();
    cleanupSteps_.detachKeyboardBridge();
    // Not awaited: at exit the process may end first, which loses nothing since the
    // network bridge changes no system setting.
    platform::dispatchMain(cleanupSteps_.detachNetworkBridge);
    cleanupSteps_.endAssessmentMode();
    cleanupSteps_.shutdownTelemetry();
    // Last: the process may end right after the clean-up without unwinding (the display
    // lost), and a key still being made then has no one to go to.
    EncryptionKeyManager::stopGeneratingKeyPair();
}

AppDelegate::CleanupSteps AppDelegate::componentCleanupSteps() {
    CleanupSteps steps;
    // Blocks until the helper has exited (SIGTERM, up to 3 s, then SIGKILL).
    steps.stopLoaderProcess = [this] { monitoring_->stopLoaderProcess(); };
    steps.detachAudioBridge = [] { AudioBridge::detach(); };
    steps.detachBatteryBridge = [] { BatteryBridge::detach(); };
    steps.detachBrightnessBridge = [] { BrightnessBridge::detach(); };
    steps.detachKeyboardBridge = [] { KeyboardBridge::detach(); };
    steps.detachNetworkBridge = [] { NetworkBridge::detach(); };
    steps.endAssessmentMode = [this] { assessment_->endAssessmentMode(); };
    steps.shutdownTelemetry = [] { OpenTelemetryManager::shared().shutdown(); };
    return steps;
}
