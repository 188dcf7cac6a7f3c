#include "app/OmbrixCandidate.h"

#include "app/AppLogger.h"
#include "devices/AudioBridge.h"
#include "devices/BatteryBridge.h"
#include "devices/BrightnessBridge.h"
#include "devices/KeyboardBridge.h"
#include "devices/NetworkBridge.h"
#include "platform/core/Bundle.h"
#include "platform/core/UserDefaults.h"
#include "session/ServerCheck.h"
#include "webview/ContentView.h"

OmbrixCandidate::OmbrixCandidate()
    : appDelegate_(std::make_unique<AppDelegate>()), kioskBridge_(makeKioskBridge()) {
    platform::UserDefaults::standard().setBool("NSQuitAlwaysKeepsWindows", false);

    appDelegate_->monitoring().setAssessment(&appDelegate_->assessment());
    registerStartSurveillance();
    registerCheckServerURL();

    if (!appDelegate_->encryptionKeyManager()) {
        appLogger().error("EncryptionKeyManager init failed \u2014 getEncryptionKey/SessionChanged not registered");
        return;
    }
    registerSessionHandlers();
}

std::shared_ptr<KioskBridge> OmbrixCandidate::makeKioskBridge() {
    auto bridge = KioskBridge::create();
    bridge->registerNotification("ShutdownRequested", "b", [](const KioskBridge::Values& values) {
        handleShutdownRequested(std::get<bool>(values[0]));
    });
    bridge->registerQuery("getAppInfo", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        handleGetAppInfo(std::move(answer));
    });
    // The device bridges attach before any web view exists: events they send now find no notifier.
    AudioBridge::attach(bridge);
    BatteryBridge::attach(bridge);
    BrightnessBridge::attach(bridge);
    KeyboardBridge::attach(bridge);
    NetworkBridge::attach(bridge);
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
    // "StartSurveillance" ("sss") belongs to the monitoring helper's supervision.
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

void OmbrixCandidate::registerSessionHandlers() {
    // "getEncryptionKey" ("") and "SessionChanged" ("ss") belong to the session key manager.
}
