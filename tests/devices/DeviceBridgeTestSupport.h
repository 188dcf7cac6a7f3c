#pragma once

#include "bridge/KioskBridge.h"
#include "support/TestEnvironment.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A page bridge with a recording notifier on the manual main loop: what device-bridge
// tests ask and what the page would receive.
class PageBridgeRecorder {
public:
    struct Event {
        std::string type;
        JsonValue payload;
        bool operator==(const Event&) const = default;
    };

    explicit PageBridgeRecorder(ScopedManualLoop& loop) : loop_(loop) {
        bridge->setNotifier([this](const std::string& type, const JsonValue& payload) {
            events.push_back({type, payload});
        });
    }

    // The reply text of one page message; handlers that answer from the worker pool
    // are waited for.
    std::optional<std::string> ask(const std::string& message) {
        std::optional<std::string> reply;
        bool replied = false;
        bridge->didReceiveScriptMessage(true, message, [&](std::optional<std::string> text) {
            reply = std::move(text);
            replied = true;
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!replied && std::chrono::steady_clock::now() < limit) {
            loop_.loop().runUntilIdle();
            if (!replied) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return replied ? reply : std::optional<std::string>("<no reply>");
    }

    void post(const std::string& message) {
        bridge->didReceiveScriptMessage(true, message, [](std::optional<std::string>) {});
        loop_.loop().runUntilIdle();
    }

    std::shared_ptr<KioskBridge> bridge = KioskBridge::create();
    std::vector<Event> events;

private:
    ScopedManualLoop& loop_;
};
