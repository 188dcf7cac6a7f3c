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
      encryptionKeyManager_(EncryptionKeyManager::make()) {}

void AppDelegate::applicationDidFinishLaunching() { monitoring_->startLoaderProcess(); }

void AppDelegate::applicationWillTerminate() { cleanupBeforeExit(); }

void AppDelegate::cleanupBeforeExit() {
    if (didCleanupBeforeExit_) return;
    didCleanupBeforeExit_ = true;
    monitoring_->stopLoaderProcess();
    AudioBridge::detach();
    BatteryBridge::detach();
    BrightnessBridge::detach();
    KeyboardBridge::detach();
    // Not awaited: at exit the process may end first, which loses nothing since the
    // network bridge changes no system setting.
    platform::dispatchMain([] { NetworkBridge::detach(); });
    assessment_->endAssessmentMode();
    OpenTelemetryManager::shared().shutdown();
}
