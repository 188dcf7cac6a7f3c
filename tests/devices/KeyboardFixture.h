/*
 * Test fixture that installs an in-memory keyboard platform, clears the keyboard bridge's static
 * state and records every event the page bridge's notifier sends as a type and payload pair. Tests
 * set up the machine through sources and preferences, then drive the bridge with script messages
 * through send, which drains the manual main loop before returning the reply. The destructor
 * detaches the bridge and drains the loop before unsetting the platform pointer, so queued work
 * still finds the in-memory objects.
 */
#pragma once

#include "bridge/KioskBridge.h"
#include "devices/KeyboardBridge.h"
#include "platform/core/KeyboardPlatform.h"
#include "platform/core/Log.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

// The keyboard bridge over in-memory input sources, preferences and input menu, with
// a page bridge whose events are recorded.
class KeyboardFixture : public testing::Test {
protected:
    static inline const std::string finnish = "com.apple.keylayout.Finnish";
    static inline const std::string swedish = "com.apple.keylayout.Swedish";
    static inline const std::string us = "com.apple.keylayout.US";
    static inline const std::string abc = "com.apple.keylayout.ABC";
    static inline const std::string german = "com.apple.keylayout.German";
    static inline const std::string hiToolbox = "com.apple.HIToolbox";
    static inline const std::string inputSourcesDomain = "com.apple.inputsources";

    KeyboardFixture() {
        // Members are initialized before the constructor body runs, so the platform address is
        // valid here; resetState drops anything an earlier test left in the bridge's static state.
        platform::setKeyboardPlatform(&platform);
        KeyboardBridge::resetState();
        bridge->setNotifier([this](const std::string& type, const JsonValue& payload) {
            events.emplace_back(type, payload);
        });
    }
    ~KeyboardFixture() override {
        // Detach comes first and the loop is drained while the platform is still set, so callbacks
        // queued by detach run against live in-memory objects; the platform is cleared last.
        KeyboardBridge::detach();
        mainLoop.loop().runUntilIdle();
        platform::setKeyboardPlatform(nullptr);
    }

    // The eight standard layouts (US, not ABC), all enabled, and the maker's entries
    // registered: a machine on which install changes nothing.
    void prepareSetUpMachine() {
        // Custom layouts are skipped, and only the first id of each standard layout is installed.
        for (const auto& layout : KeyboardBridge::allowedLayouts())
            if (!layout.isCustom) sources.install(layout.ids.front(), true);
        sources.install(abc, true);
        auto entries = nlohmann::json::array();
        for (int id : {-28001, -28003, -28004, -28005})
            entries.push_back({{"InputSourceKind", "Keyboard Layout"}, {"KeyboardLayout ID", id}, {"KeyboardLayout Name", "x"}});
        preferences.set(hiToolbox, platform::PreferencesHost::any, "AppleEnabledInputSources", entries);
    }

    // Registers the page handlers and leaves nothing else behind: attach on an empty
    // machine, then detach.
    void registerHandlers() {
        // attach registers the page handlers; detaching and draining at once leaves no monitors
        // running, and clearing events keeps anything attach reported out of the test's checks.
        KeyboardBridge::attach(bridge);
        KeyboardBridge::detach();
        mainLoop.loop().runUntilIdle();
        events.clear();
    }

    void installCustom(const std::string& suffix) {
        auto id = KeyboardBridge::layoutBundlePrefix() + suffix;
        // The same string serves as both fields, and it is installed enabled, as the set-up method
        // does.
        sources.install(platform::InputSource{id, id}, true);
    }

    std::optional<std::string> send(const std::string& message) {
        std::optional<std::string> reply;
        bool replied = false;
        // The reply may arrive only after queued work runs, so the loop is drained before
        // checking; nullopt is returned both when no reply came and when the reply itself was
        // empty.
        bridge->didReceiveScriptMessage(true, message, [&](std::optional<std::string> text) {
            reply = std::move(text);
            replied = true;
        });
        mainLoop.loop().runUntilIdle();
        EXPECT_TRUE(replied) << message;
        return reply;
    }

    JsonValue layouts() {
        auto reply = send(R"(["getKeyboardLayouts"])");
        // A missing reply gives a default JsonValue rather than a parse of nothing.
        return reply ? JsonValue::parse(*reply) : JsonValue();
    }

    // Sends ["ActiveKeyboardLayoutChanged", id] and ignores the reply.
    void requestLayout(const std::string& id) { send(JsonValue::array({"ActiveKeyboardLayoutChanged", id}).encode().value()); }

    // The ids of the events "ActiveKeyboardLayoutChanged" so far.
    std::vector<std::string> reportedLayouts() const {
        std::vector<std::string> ids;
        // Every recorded event must be of this type with a one-element array payload; any other
        // event fails the test.
        for (const auto& [type, payload] : events) {
            EXPECT_EQ(type, "ActiveKeyboardLayoutChanged");
            EXPECT_TRUE(payload.isArray() && payload.asArray().size() == 1);
            ids.push_back(payload.asArray().at(0).asString());
        }
        return ids;
    }

    ScopedManualLoop mainLoop;
    platform::InMemoryInputSources sources;
    platform::InMemoryPreferenceDomains preferences;
    // Declared after preferences, which it wraps, and before platform, which holds pointers to all
    // four in-memory parts.
    platform::UserDefaultsSuites suites{preferences};
    platform::InMemoryInputMenu inputMenu;
    platform::KeyboardPlatform platform{&sources, &preferences, &suites, &inputMenu};
    std::shared_ptr<KioskBridge> bridge = KioskBridge::create();
    std::vector<std::pair<std::string, JsonValue>> events;
};
