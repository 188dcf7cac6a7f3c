#pragma once

#include "platform/core/Application.h"
#include "session/AssessmentManager.h"
#include "session/EncryptionKeyManager.h"
#include "session/MonitoringService.h"

#include <memory>

// The application's lifecycle object: owns the three exam-session services, finishes
// the launch, makes the primary window the kiosk window and runs the one clean-up on
// every way out of the process.
class AppDelegate : public platform::ApplicationDelegate {
public:
    AppDelegate();

    AssessmentManager& assessment() { return *assessment_; }
    MonitoringService& monitoring() { return *monitoring_; }
    // Absent when generating the session key pair failed.
    EncryptionKeyManager* encryptionKeyManager() { return encryptionKeyManager_.get(); }

    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;

    // Runs once: helper stopped, device bridges detached, assessment mode ended,
    // trace pipeline shut down.
    void cleanupBeforeExit();

private:
    std::unique_ptr<AssessmentManager> assessment_;
    std::unique_ptr<MonitoringService> monitoring_;
    std::unique_ptr<EncryptionKeyManager> encryptionKeyManager_;
    bool didCleanupBeforeExit_ = false;
};
