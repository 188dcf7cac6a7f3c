#include "app/OmbrixCandidate.h"

#include "app/AppLogger.h"
#include "devices/AudioBridge.h"
#include "devices/BatteryBridge.h"
#include "devices/BrightnessBridge.h"
#include "devices/KeyboardBridge.h"
#include "devices/NetworkBridge.h"
#include "platform/core/Bundle.h"
#include "platform/core/EventLoop.h"
#include "platform/core/UserDefaults.h"
#include "session/ServerCheck.h"
#include "telemetry/SpanHelpers.h"
#include "webview/ContentView.h"

OmbrixCandidate::OmbrixCandidate() : OmbrixCandidate(AppDelegate::MakeCleanupSteps{}) {}

OmbrixCandidate::OmbrixCandidate(const AppDelegate::MakeCleanupSteps& makeCleanupSteps)
    : appDelegate_(makeCleanupSteps ? std::make_unique<AppDelegate>(makeCleanupSteps) : std::make_unique<AppDelegate>()),
      kioskBridge_(makeKioskBridge()) {
    platform::UserDefaults::standard().setBool("NSQuitAlwaysKeepsWindows", false);

    appDelegate_->monitoring().setAssessment(&appDelegate_->assessment());
    registerStartSurveillance();
    registerCheckServerURL();

    registerSessionHandlersOnceTheKeyIsMade();
}

std::shared_ptr<KioskBridge> OmbrixCandidate::makeKioskBridge() {
    auto bridge = KioskBridge::create();
    bridge->registerNotification("ShutdownRequested", "b", [](const KioskBridge::Values& values) {
        handleShutdownRequested(std::get<bool>(values[0]));
    });
    bridge->registerQuery("getAppInfo", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        handleGetAppInfo(std::move(answer));
    });
    // The device bridges attach, in their order, on the main loop's first turn: the web
    // view and its load start first (the page waits on its web process, not on the
    // devices), and no page message can arrive before that turn. Reading the backlight
    // and putting the exam's keyboard layout in force (the X server compiles a keymap)
    // are the longest of these steps.
    platform::dispatchMain([bridge] {
        AudioBridge::attach(bridge);
        BatteryBridge::attach(bridge);
        BrightnessBridge::attach(bridge);
        KeyboardBridge::attach(bridge);
        NetworkBridge::attach(bridge);
    });
    return bridge;
}

void OmbrixCandidate::handleShutdownRequested(bool shutdown) {
    if (shutdown) platform::sharedApplication().terminate();
}

void OmbrixCandidate::handleGetAppInfo(platform::Completion<JsonValue> answer) {
    const auto bundle = platform::Bundle::main();
    // Information values are passed on as stored, whatever their type.
    auto info = [&bundle](const char* key) {
        auto value = bundle->infoValue(key);
        return value ? JsonValue::fromJson(*value) : JsonValue("0.0.0");
    };
    answer(JsonValue::object({{"appPlatform", "macOS"},
                              {"appPlatformId", "macos"},
                              {"appVersion", info("CFBundleShortVersionString")},
                              {"minServerVersion", info("MinServerVersion")}}));
}

platform::WindowScene OmbrixCandidate::body() const {
    return platform::WindowScene{primaryWindowTitle, "main", [bridge = kioskBridge_] { return ContentView::make(bridge); }};
}

void OmbrixCandidate::registerStartSurveillance() {
    // The handler holds the service weakly: the delegate owns it.
    kioskBridge_->registerNotification(
        "StartSurveillance", "sss", [service = appDelegate_->monitoring().weakReference()](const KioskBridge::Values& values) {
            MonitoringService::handleStartSurveillance(service, values);
        });
}

void OmbrixCandidate::registerCheckServerURL() {
    // The delegate lives as long as the application structure, which outlives the bridge's use.
    kioskBridge_->registerQuery("checkServerURL", "s",
                                [delegate = appDelegate_.get()](KioskBridge::Values values,
                                                                platform::Completion<JsonValue> answer) {
                                    handleCheckServerURL(*delegate, values, std::move(answer));
                                });
}

void OmbrixCandidate::handleCheckServerURL(AppDelegate& delegate, const KioskBridge::Values& values,
                                           platform::Completion<JsonValue> answer) {
    ServerCheck::check(delegate.assessment(), std::get<std::string>(values.at(0)), std::move(answer));
}

void OmbrixCandidate::registerSessionHandlersOnceTheKeyIsMade() {
    static const std::vector<std::string> names{"getEncryptionKey", "SessionChanged"};
    // The key pair may still be made on its worker. Until it is, the page's messages for
    // these names wait for it instead of finding no handler, and the main loop goes on;
    // whether the handlers exist is then decided once, by whether the manager was made.
    kioskBridge_->expectHandlers(names);
    appDelegate_->whenEncryptionKeyManagerMade([bridge = kioskBridge_, delegate = appDelegate_.get()] {
        if (delegate->encryptionKeyManager()) {
            registerSessionHandlers(bridge, *delegate);
        } else {
            appLogger().error("EncryptionKeyManager init failed \u2014 getEncryptionKey/SessionChanged not registered");
        }
        bridge->settleExpectedHandlers(names);
    });
}

void OmbrixCandidate::registerSessionHandlers(const std::shared_ptr<KioskBridge>& bridge, AppDelegate& delegate) {
    auto keys = delegate.encryptionKeyManager();
    bridge->registerQuery("getEncryptionKey", "", [keys](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        handleGetEncryptionKey(*keys, std::move(answer));
    });
    // The bridge is held weakly: it runs this handler, so it is there whenever the
    // handler runs, and a strong hold would make the bridge keep itself alive.
    bridge->registerNotification(
        "SessionChanged", "ss",
        [weakDelegate = delegate.weakReference(), keys, weakBridge = std::weak_ptr<KioskBridge>(bridge)](
            const KioskBridge::Values& values) {
            if (auto self = weakBridge.lock()) handleSessionChanged(values, weakDelegate, *keys, *self);
        });
}

void OmbrixCandidate::handleGetEncryptionKey(const EncryptionKeyManager& keys, platform::Completion<JsonValue> answer) {
    answer(JsonValue(keys.publicKeyBase64()));
}

void OmbrixCandidate::handleSessionChanged(const KioskBridge::Values& values, const std::weak_ptr<AppDelegate>& delegate,
                                           const EncryptionKeyManager& keys, KioskBridge& bridge) {
    // The span says only whether decryption succeeded: never the ciphertext, the secret
    // or the token.
    const auto span = startSpan("SessionChanged");
    const auto self = delegate.lock();
    const auto* ciphertext = values.size() > 0 ? std::get_if<std::string>(&values[0]) : nullptr;
    const auto* token = values.size() > 1 ? std::get_if<std::string>(&values[1]) : nullptr;
    if (!self || !ciphertext || !token) {
        span->setAttribute("session.decrypt_ok", false);
        span->setStatus(tracing::StatusCode::Error, "Invalid SessionChanged payload");
    } else if (auto secret = keys.decrypt(*ciphertext)) {
        span->setAttribute("session.decrypt_ok", true);
        // The supervisor has the credentials before the bridge hands the secret to the page.
        self->monitoring().setCredentials(*secret, *token);
        // Pinned to the document that sent this message, whatever is shown by now.
        bridge.setAppAuthCredentials(*secret, *token, bridge.messageSenderOrigin());
    } else {
        appLogger().error("SessionChanged: failed to decrypt session secret");
        span->setAttribute("session.decrypt_ok", false);
        span->setStatus(tracing::StatusCode::Error, "Failed to decrypt session secret");
    }
    endSpan(span);
}
