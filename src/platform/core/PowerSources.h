#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// One value of a power-source description: text, a whole number, a fraction or a flag.
using PowerSourceValue = std::variant<std::string, std::int64_t, double, bool>;
// A power source's description, from text keys ("Type", "Transport Type",
// "Current Capacity", "Max Capacity") to values.
using PowerSourceDescription = std::map<std::string, PowerSourceValue>;

// What the machine's power sources look like now.
struct PowerSourcesInfo {
    // The sources in the platform's order, each with its description when it has one;
    // absent when the platform gives no list.
    std::optional<std::vector<std::optional<PowerSourceDescription>>> sources;
    // "Battery Power", "AC Power", ...; absent when it cannot be read.
    std::optional<std::string> providingPowerSourceType;
};

// The machine's power sources. Main thread only.
class PowerSources {
public:
    virtual ~PowerSources() = default;

    // Runs the callback on the main thread once the first reading is there: at once for
    // sources that are read synchronously, later for services that answer over a bus,
    // so that nothing at start waits for them.
    virtual void whenReady(std::function<void()> ready) = 0;
    // A fresh reading; absent when the power-source information cannot be had at all.
    virtual std::optional<PowerSourcesInfo> copyPowerSourcesInfo() = 0;
    // Calls the callback on the main thread whenever a source changes, until the returned
    // source is destroyed. Absent when no notification can be made.
    virtual std::unique_ptr<struct PowerSourcesNotification> createNotificationSource(std::function<void()> changed) = 0;
};

// A live change notification; destroying it stops the callbacks.
struct PowerSourcesNotification {
    virtual ~PowerSourcesNotification() = default;
};

// The installed power sources. Without an installed backend the machine counts as
// having no power-source information (no battery).
void setPowerSources(PowerSources* sources);
PowerSources& powerSources();

}  // namespace platform
