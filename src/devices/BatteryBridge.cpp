#include "devices/BatteryBridge.h"

#include "bridge/KioskBridge.h"
#include "platform/core/EventLoop.h"
#include "platform/core/WorkerPool.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace BatteryBridge {

namespace {

// Main-thread state.
std::shared_ptr<KioskBridge> bridge;
std::unique_ptr<platform::PowerSourcesNotification> runLoopSource;
// Each attach gets a new number, so that a reading that arrives after a later attach or
// detach attaches nothing.
std::uint64_t attachGeneration = 0;
// The attach whose first reading has arrived.
std::uint64_t readGeneration = 0;
// While the first reading is awaited: the page bridge whose battery queries wait for
// it, and the timer that ends the wait.
std::shared_ptr<KioskBridge> awaitingBridge;
platform::TimerId firstReadingTimer = 0;

const std::vector<std::string> queryNames{"getBatteryLevel", "getBatteryCharging"};

// The cached state is written on the main thread and read by the query handlers on the
// worker pool: both go through this lock. The last known state outlives detach, so that
// a query after detach still answers the battery as it was last seen.
std::mutex stateLock;
std::optional<BatteryState> cachedState;
std::optional<BatteryState> lastKnownState;

std::optional<BatteryState> cached() {
    std::lock_guard lock(stateLock);
    return cachedState;
}

void storeCachedState(std::optional<BatteryState> state) {
    std::lock_guard lock(stateLock);
    cachedState = state;
    if (state) lastKnownState = state;
}

// What the handlers answer: the cached state, or after detach the last one known.
BatteryState answerableState() {
    std::lock_guard lock(stateLock);
    return cachedState.value_or(lastKnownState.value_or(BatteryState{}));
}

const std::string* textValue(const platform::PowerSourceDescription& description, const char* key) {
    auto found = description.find(key);
    return found == description.end() ? nullptr : std::get_if<std::string>(&found->second);
}

std::optional<std::int64_t> integerValue(const platform::PowerSourceDescription& description, const char* key) {
    auto found = description.find(key);
    if (found == description.end()) return std::nullopt;
    if (const auto* value = std::get_if<std::int64_t>(&found->second)) return *value;
    return std::nullopt;
}

// Halves away from zero, then limited to 0..100; values beyond any integer count as the
// nearer bound.
int percentOf(std::int64_t current, std::int64_t maximum) {
    const double percent = std::round(static_cast<double>(current) / static_cast<double>(maximum) * 100.0);
    if (!(percent > 0.0)) return 0;
    if (percent > 100.0) return 100;
    return static_cast<int>(percent);
}

void handleGetBatteryLevel(platform::Completion<JsonValue> answer) {
    platform::runOnPool([answer = std::move(answer)] { answer(JsonValue(answerableState().level)); });
}

void handleGetBatteryCharging(platform::Completion<JsonValue> answer) {
    platform::runOnPool([answer = std::move(answer)] { answer(JsonValue(answerableState().charging)); });
}

void attachNow(const std::shared_ptr<KioskBridge>& pageBridge) {
    auto state = readBatteryState();
    if (!state) return;

    bridge = pageBridge;
    storeCachedState(state);
    pageBridge->registerQuery("getBatteryLevel", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        handleGetBatteryLevel(std::move(answer));
    });
    pageBridge->registerQuery("getBatteryCharging", "",
                              [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
                                  handleGetBatteryCharging(std::move(answer));
                              });
    runLoopSource = platform::powerSources().createNotificationSource([] { powerSourcesDidChange(); });
}

// The waiting queries go on: to the handlers when the reading found a battery, else to
// the answer of a query without a handler.
void stopAwaitingFirstReading() {
    if (firstReadingTimer != 0) platform::mainEventLoop().cancel(std::exchange(firstReadingTimer, 0));
    if (auto waiting = std::exchange(awaitingBridge, nullptr)) waiting->settleExpectedHandlers(queryNames);
}

}  // namespace

bool isInternalBattery(const platform::PowerSourceDescription& description) {
    if (description.empty()) return false;
    if (const auto* type = textValue(description, "Type"); type && *type == "InternalBattery") return true;
    if (const auto* transport = textValue(description, "Transport Type"); transport && *transport == "Internal") return true;
    return false;
}

std::optional<BatteryState> readBatteryState() {
    auto info = platform::powerSources().copyPowerSourcesInfo();
    if (!info || !info->sources || info->sources->empty()) return std::nullopt;

    const bool charging = info->providingPowerSourceType != "Battery Power";
    for (const auto& description : *info->sources) {
        if (!description || !isInternalBattery(*description)) continue;
        const auto current = integerValue(*description, "Current Capacity");
        if (!current) continue;
        const auto maximum = integerValue(*description, "Max Capacity");
        if (!maximum || *maximum <= 0) continue;
        return BatteryState{percentOf(*current, *maximum), charging};
    }
    return std::nullopt;
}

void attach(const std::shared_ptr<KioskBridge>& pageBridge) {
    detach();
    const auto generation = attachGeneration;
    platform::powerSources().whenReady([generation, pageBridge] {
        if (generation != attachGeneration) return;
        readGeneration = generation;
        attachNow(pageBridge);
        stopAwaitingFirstReading();
    });
    if (readGeneration == generation) return;
    // The reading comes later (a service on the bus answers): until it does, the page's
    // queries wait rather than take the machine for one without a battery.
    awaitingBridge = pageBridge;
    pageBridge->expectHandlers(queryNames);
    firstReadingTimer = platform::dispatchMainAfter(firstReadingWait, [generation] {
        if (generation != attachGeneration) return;
        firstReadingTimer = 0;
        stopAwaitingFirstReading();
    });
}

void detach() {
    ++attachGeneration;
    stopAwaitingFirstReading();
    runLoopSource.reset();
    storeCachedState(std::nullopt);
    bridge.reset();
}

void powerSourcesDidChange() {
    const auto previous = cached();
    if (!bridge || !previous) return;
    const auto state = readBatteryState();
    if (!state) return;

    // Held locally: an event handler may detach the bridge meanwhile.
    const auto pageBridge = bridge;
    if (state->level != previous->level) pageBridge->notifyClient("BatteryLevelChanged", JsonValue::array({state->level}));
    if (state->charging != previous->charging)
        pageBridge->notifyClient("BatteryChargingChanged", JsonValue::array({state->charging}));
    storeCachedState(state);
}

}  // namespace BatteryBridge
