/*
 * Reads and sets display brightness for the page. It first uses functions looked up at run time in
 * the display-services library, for online displays that say they can change brightness and give a
 * reading, and otherwise falls back to display-connect services. attach takes one reading and
 * registers nothing if there is none. Otherwise it caches the reading, registers the getBrightness
 * query and the BrightnessChanged notification, and starts a one-second poll. The poll sends a
 * reading only when it differs from the cache, while a successful set always sends the value in
 * force. The cache is an atomic so the pool-run query can read it, and detach stops the poll and
 * empties it.
 */
#include "devices/BrightnessBridge.h"

#include "bridge/KioskBridge.h"
#include "platform/core/EventLoop.h"
#include "platform/core/StandardOutput.h"
#include "platform/core/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace BrightnessBridge {

namespace {

using GetBrightnessFunction = std::int32_t (*)(std::uint32_t display, float* fraction);
using SetBrightnessFunction = std::int32_t (*)(std::uint32_t display, float fraction);
using CanChangeBrightnessFunction = bool (*)(std::uint32_t display);

// The display-services library, opened on first need and never closed; each function
// looked up once, on its own first need.
struct DisplayServices {
    std::once_flag libraryOnce;
    void* library = nullptr;
    // Each function has its own once_flag, so a failed lookup is never retried and its slot stays
    // null.
    std::once_flag getOnce, setOnce, canChangeOnce;
    GetBrightnessFunction get = nullptr;
    SetBrightnessFunction set = nullptr;
    CanChangeBrightnessFunction canChange = nullptr;

    // An empty path leaves library null for good, since call_once does not run again.
    void* openedLibrary() {
        std::call_once(libraryOnce, [this] {
            auto& displays = platform::displaySystem();
            const auto path = displays.displayServicesLibraryPath();
            if (!path.empty()) library = displays.openLibrary(path);
        });
        return library;
    }

    // The symbol's address is cast to the slot's function-pointer type. Once done, every later
    // call returns the stored slot.
    template <class Function>
    Function symbol(std::once_flag& once, Function& slot, const char* name) {
        std::call_once(once, [&] {
            if (void* opened = openedLibrary())
                slot = reinterpret_cast<Function>(platform::displaySystem().findSymbol(opened, name));
        });
        return slot;
    }

    GetBrightnessFunction getBrightness() { return symbol(getOnce, get, "DisplayServicesGetBrightness"); }
    SetBrightnessFunction setBrightness() { return symbol(setOnce, set, "DisplayServicesSetBrightness"); }
    CanChangeBrightnessFunction canChangeBrightness() {
        return symbol(canChangeOnce, canChange, "DisplayServicesCanChangeBrightness");
    }
};

// The lock guards only the shared pointer. Callers hold their own copy, so
// forgetDisplayServicesForTesting cannot free an instance still in use.
std::mutex displayServicesLock;
std::shared_ptr<DisplayServices> sharedDisplayServices;

std::shared_ptr<DisplayServices> displayServices() {
    std::lock_guard lock(displayServicesLock);
    if (!sharedDisplayServices) sharedDisplayServices = std::make_shared<DisplayServices>();
    return sharedDisplayServices;
}

// Main-thread state.
std::shared_ptr<KioskBridge> bridge;
// Engaged only between startPolling and detach.
std::optional<platform::RepeatingTimer> pollTimer;

// Written on the main thread, read by the query handler on the worker pool.
constexpr int noPercent = -1;
// -1 marks an empty cache, since a real value is always 0..100.
std::atomic<int> cachedBrightness{noPercent};

std::optional<int> cached() {
    const int percent = cachedBrightness.load();
    return percent == noPercent ? std::nullopt : std::optional<int>(percent);
}

// A null function or a nonzero status reads as nothing.
std::optional<float> fractionOfDisplay(GetBrightnessFunction get, platform::DisplayId display) {
    float fraction = 0.0f;
    if (get == nullptr || get(display, &fraction) != 0) return std::nullopt;
    return fraction;
}

// A reading that is not a finite number reads as nothing.
std::optional<int> percentOfReading(std::optional<float> fraction) {
    if (!fraction || !std::isfinite(*fraction)) return std::nullopt;
    return percentOfFraction(*fraction);
}

// A failed match gives an empty list. Only services that answer a read are kept.
std::vector<std::unique_ptr<platform::DisplayConnectService>> displayConnectServices() {
    std::vector<std::unique_ptr<platform::DisplayConnectService>> matched;
    if (platform::displaySystem().matchDisplayConnectServices(matched) != 0) return {};
    std::vector<std::unique_ptr<platform::DisplayConnectService>> readable;
    for (auto& service : matched) {
        float fraction = 0.0f;
        if (service->getBrightness(fraction) == 0) readable.push_back(std::move(service));
        // Unreadable services are released at once, when the list goes.
    }
    return readable;
}

// Display-connect services are used only when the display-services path gives no reading.
std::optional<int> readWithFallback() {
    if (auto percent = readBrightness()) return percent;
    return readDisplayConnectBrightness();
}

void sendBrightness(int percent) {
    if (bridge) bridge->notifyClient("BrightnessChanged", JsonValue::array({percent}));
}

// percentAtAttach answers only while the cache is empty, as it is after detach.
void handleGetBrightness(int percentAtAttach, platform::Completion<JsonValue> answer) {
    platform::runOnPool([percentAtAttach, answer = std::move(answer)] {
        answer(JsonValue(cached().value_or(percentAtAttach)));
    });
}

// A missing or non-number first value is ignored. Otherwise 42.6 becomes 43 and 130 becomes 100.
void handleBrightnessChanged(const KioskBridge::Values& values) {
    if (values.empty()) return;
    const auto* wished = std::get_if<double>(&values[0]);
    if (wished == nullptr) return;
    setBrightness(percentOfRequest(*wished));
}

void startPolling() { pollTimer.emplace(std::chrono::seconds(1), [] { pollBrightness(); }); }

}  // namespace

// NaN fails the comparison and gives 0. For example, 0.374 gives 37, and 1.2 gives 120 then 100.
int percentOfFraction(float fraction) {
    const float percent = std::round(fraction * 100.0f);
    if (!(percent > 0.0f)) return 0;
    if (percent > 100.0f) return 100;
    return static_cast<int>(percent);
}

float fractionOfPercent(int percent) { return static_cast<float>(std::clamp(percent, 0, 100)) / 100.0f; }

int percentOfRequest(double value) {
    const double rounded = std::round(value);
    if (!(rounded > 0.0)) return 0;
    if (rounded > 100.0) return 100;
    return static_cast<int>(rounded);
}

// The first call asks only for the count. The list is then cut to the count written by the second
// call, in case it shrank between the calls.
std::vector<platform::DisplayId> onlineDisplays() {
    auto& displays = platform::displaySystem();
    std::uint32_t count = 0;
    if (displays.getOnlineDisplayList(0, nullptr, count) != 0) return {};
    std::vector<platform::DisplayId> list(count, 0);
    if (displays.getOnlineDisplayList(count, list.data(), count) != 0) return {};
    list.resize(std::min<std::size_t>(count, list.size()));
    return list;
}

// Both functions must be found, otherwise no display counts as controllable.
std::vector<platform::DisplayId> controllableDisplays() {
    auto services = displayServices();
    const auto canChange = services->canChangeBrightness();
    const auto get = services->getBrightness();
    std::vector<platform::DisplayId> controllable;
    if (canChange == nullptr || get == nullptr) return controllable;
    for (auto display : onlineDisplays())
        if (canChange(display) && fractionOfDisplay(get, display)) controllable.push_back(display);
    return controllable;
}

// The main display is read if it is controllable, otherwise the first controllable one.
std::optional<int> readBrightness() {
    const auto displays = controllableDisplays();
    if (displays.empty()) return std::nullopt;
    const auto main = platform::displaySystem().mainDisplayID();
    const auto chosen = std::find(displays.begin(), displays.end(), main) != displays.end() ? main : displays.front();
    return percentOfReading(fractionOfDisplay(displayServices()->getBrightness(), chosen));
}

// The first service that answers gives the reading.
std::optional<int> readDisplayConnectBrightness() {
    for (auto& service : displayConnectServices()) {
        float fraction = 0.0f;
        if (service->getBrightness(fraction) == 0) return percentOfReading(fraction);
    }
    return std::nullopt;
}

// Every readable service is set, and the result is true if any accepted.
bool setDisplayConnectBrightness(int percent) {
    bool tookIt = false;
    for (auto& service : displayConnectServices())
        if (service->setBrightness(fractionOfPercent(percent)) == 0) tookIt = true;
    return tookIt;
}

// Every controllable display is set, and display-connect is tried only when none accepted. On
// success, the value read back goes out: a request of 70 that the hardware settles at 69 sends 69,
// and an unreadable result sends 70.
void setBrightness(int percent) {
    percent = std::clamp(percent, 0, 100);
    bool applied = false;
    if (const auto set = displayServices()->setBrightness()) {
        for (auto display : controllableDisplays())
            if (set(display, fractionOfPercent(percent)) == 0) applied = true;
    }
    if (!applied) applied = setDisplayConnectBrightness(percent);
    if (!applied) {
        // The page's control goes back to the brightness still in force.
        if (const auto previous = cached(); previous && bridge) sendBrightness(*previous);
        return;
    }
    const int inForce = readWithFallback().value_or(percent);
    cachedBrightness.store(inForce);
    sendBrightness(inForce);
}

// An unreadable poll changes nothing and keeps the cache.
void pollBrightness() {
    const auto reading = readWithFallback();
    if (!reading) return;
    if (cached() == reading) return;
    cachedBrightness.store(*reading);
    sendBrightness(*reading);
}

// When there is no reading, the bridge stays null and nothing is registered.
void attach(const std::shared_ptr<KioskBridge>& pageBridge) {
    detach();
    const auto reading = readWithFallback();
    if (!reading) {
        platform::printLine("BrightnessBridge: brightness unavailable, skipping registration");
        return;
    }
    bridge = pageBridge;
    cachedBrightness.store(*reading);
    pageBridge->registerQuery("getBrightness", "",
                              [percentAtAttach = *reading](KioskBridge::Values, platform::Completion<JsonValue> answer) {
                                  handleGetBrightness(percentAtAttach, std::move(answer));
                              });
    pageBridge->registerNotification("BrightnessChanged", "n", handleBrightnessChanged);
    startPolling();
}

void detach() {
    pollTimer.reset();
    cachedBrightness.store(noPercent);
    bridge.reset();
}

// The next displayServices() builds a fresh instance, so the library is opened again and the
// lookups run again.
void forgetDisplayServicesForTesting() {
    std::lock_guard lock(displayServicesLock);
    sharedDisplayServices.reset();
}

}  // namespace BrightnessBridge
