#pragma once

#include "app/AppDelegate.h"
#include "bridge/KioskBridge.h"
#include "platform/core/Application.h"

#include <memory>

// The title that ties the window scene to the delegate's window search, kiosk
// configuration and closing of other windows.
inline constexpr const char* primaryWindowTitle = "Ombrix Candidate";

// The application structure: made once at start on the main thread; makes the page
// bridge, wires every page handler to it and describes the single window scene.
class OmbrixCandidate {
public:
    OmbrixCandidate();
    // With the delegate's clean-up made by makeCleanupSteps (tests that watch the clean-up).
    explicit OmbrixCandidate(const AppDelegate::MakeCleanupSteps& makeCleanupSteps);

    AppDelegate& appDelegate() { return *appDelegate_; }
    const std::shared_ptr<KioskBridge>& kioskBridge() const { return kioskBridge_; }

    // One window titled primaryWindowTitle, scene "main", never restored, holding the
    // web view host with the bridge. There is no Quit and no New command.
    platform::WindowScene body() const;

    static std::shared_ptr<KioskBridge> makeKioskBridge();
    static void handleShutdownRequested(bool shutdown);
    static void handleGetAppInfo(platform::Completion<JsonValue> answer);
    // "checkServerURL": the exam server check with the delegate's assessment mode.
    static void handleCheckServerURL(AppDelegate& delegate, const KioskBridge::Values& values,
                                     platform::Completion<JsonValue> answer);
    // "getEncryptionKey" ("") and "SessionChanged" ("ss"), around the delegate's key manager.
    static void registerSessionHandlers(const std::shared_ptr<KioskBridge>& bridge, AppDelegate& delegate);
    static void handleGetEncryptionKey(const EncryptionKeyManager& keys, platform::Completion<JsonValue> answer);
    // Decrypts the session secret (argument 1) and hands it with the token (argument 2)
    // first to the monitoring helper's supervisor, then to the bridge.
    static void handleSessionChanged(const KioskBridge::Values& values, const std::weak_ptr<AppDelegate>& delegate,
                                     const EncryptionKeyManager& keys, KioskBridge& bridge);

private:
    // Session handlers whose services come with the exam session subsystem; each
    // registers its page messages here once that service exists.
    void registerStartSurveillance();
    void registerCheckServerURL();
    // "getEncryptionKey" and "SessionChanged" once the delegate's key manager is made;
    // neither when making it failed.
    void registerSessionHandlersOnceTheKeyIsMade();

    std::unique_ptr<AppDelegate> appDelegate_;
    std::shared_ptr<KioskBridge> kioskBridge_;
};
