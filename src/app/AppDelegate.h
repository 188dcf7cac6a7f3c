#pragma once

#include "platform/core/Application.h"
#include "platform/core/SignalHandling.h"
#include "platform/core/WindowSystem.h"
#include "session/AssessmentManager.h"
#include "session/EncryptionKeyManager.h"
#include "session/MonitoringService.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The application's lifecycle object: owns the three exam-session services, finishes
// the launch, makes the primary window the kiosk window and runs the one clean-up on
// every way out of the process. Main thread only.
class AppDelegate : public platform::ApplicationDelegate {
public:
    static constexpr int maximumWindowRetries = 50;
    static constexpr std::chrono::milliseconds windowRetryInterval{200};
    static constexpr std::chrono::milliseconds fullScreenDelay{500};

    // What the clean-up runs, one entry per component, in the clean-up's order. The
    // application's delegate runs the components themselves; a delegate made with other
    // steps (recording stand-ins in tests) runs those in the same order.
    struct CleanupSteps {
        std::function<void()> stopLoaderProcess;
        std::function<void()> detachAudioBridge;
        std::function<void()> detachBatteryBridge;
        std::function<void()> detachBrightnessBridge;
        std::function<void()> detachKeyboardBridge;
        // Runs in a main-loop task of its own that the clean-up does not wait for.
        std::function<void()> detachNetworkBridge;
        std::function<void()> endAssessmentMode;
        std::function<void()> shutdownTelemetry;
    };
    using MakeCleanupSteps = std::function<CleanupSteps(AppDelegate&)>;

    AppDelegate();
    explicit AppDelegate(const MakeCleanupSteps& makeCleanupSteps);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    AssessmentManager& assessment() { return *assessment_; }
    MonitoringService& monitoring() { return *monitoring_; }
    // Absent while the session key pair is still being made on its worker, and for good
    // when making it failed.
    const std::shared_ptr<EncryptionKeyManager>& encryptionKeyManager() const { return encryptionKeyManager_; }
    // Runs done on the main thread once the key manager's making has ended, at once when
    // it already has; the manager is then there or absent for good.
    void whenEncryptionKeyManagerMade(std::function<void()> done);
    // What page handlers hold instead of the delegate: expires with it.
    std::weak_ptr<AppDelegate> weakReference() { return weakSelf(); }

    void applicationDidFinishLaunching() override;
    // The clean-up, then the signal handlers removed.
    void applicationWillTerminate() override;

    void installTerminationSignalHandlers();
    void removeTerminationSignalHandlers();
    // The first SIGINT or SIGTERM cleans up and terminates; later ones do nothing.
    void terminateFromSignal();
    // Runs once: helper stopped, device bridges detached, assessment mode ended,
    // trace pipeline shut down.
    void cleanupBeforeExit();

    // One check for the visible primary window: runs the action when it is there,
    // otherwise retries every 0.2 s and gives up after the 50th retry.
    void waitForPrimaryWindow(std::shared_ptr<int> attempt, std::function<void()> action);
    void configureKioskWindow();
    void closeExtraWindows();
    void kioskWindowDidEnterFullScreen(const std::shared_ptr<platform::Window>& window);
    void lockWindowChrome(platform::Window& window);

    bool isTerminatingFromSignal() const { return isTerminatingFromSignal_; }
    bool didCleanupBeforeExit() const { return didCleanupBeforeExit_; }
    std::size_t terminationSignalSourceCount() const { return terminationSignalSources_.size(); }
    const std::optional<platform::WindowObserverId>& fullscreenObserver() const { return fullscreenObserver_; }

    // The steps that reach the real helper, bridges, assessment mode and telemetry (what
    // a delegate made with other steps may wrap).
    CleanupSteps componentCleanupSteps();

private:
    std::weak_ptr<AppDelegate> weakSelf();

    std::unique_ptr<AssessmentManager> assessment_;
    std::unique_ptr<MonitoringService> monitoring_;
    std::shared_ptr<EncryptionKeyManager> encryptionKeyManager_;
    bool encryptionKeyManagerMade_ = false;
    std::vector<std::function<void()>> encryptionKeyManagerWaiters_;
    std::optional<platform::WindowObserverId> fullscreenObserver_;
    std::vector<std::unique_ptr<platform::SignalSource>> terminationSignalSources_;
    CleanupSteps cleanupSteps_;
    bool isTerminatingFromSignal_ = false;
    bool didCleanupBeforeExit_ = false;
    // Expires with the delegate: what signal handlers and scheduled work hold instead of it.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};
