#pragma once

#include "platform/core/EventLoop.h"
#include "platform/core/PowerSources.h"

#include <memory>
#include <optional>

class KioskBridge;

// The battery bridge: the internal battery's charge level and charging state for the
// page, and an event whenever either changes. Changes nothing on the machine. A machine
// without an internal battery gets no battery handlers at all.
namespace BatteryBridge {

struct BatteryState {
    int level = 0;  // whole percent, 0..100
    // True whenever the machine does not run on the battery, so a full battery on
    // mains power counts as charging.
    bool charging = false;
    bool operator==(const BatteryState&) const = default;
};

// How long after attach the page's battery queries wait for the power sources' first
// reading; past it they get the answer of a machine without a battery until the reading
// comes.
inline constexpr platform::Duration firstReadingWait{1000};

// Main thread. Detaches first; attaches once the power sources have given their first
// reading (at once when they are read synchronously). A query that comes before that
// reading waits for it, for at most firstReadingWait from the attach, holding no thread.
void attach(const std::shared_ptr<KioskBridge>& bridge);
// Main thread. Stops following changes, clears the cache, drops the bridge.
void detach();

std::optional<BatteryState> readBatteryState();
bool isInternalBattery(const platform::PowerSourceDescription& description);
// The power-source change callback, main thread.
void powerSourcesDidChange();

}  // namespace BatteryBridge
