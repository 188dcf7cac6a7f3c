#pragma once

#include "platform/core/Displays.h"

#include <memory>
#include <optional>
#include <vector>

class KioskBridge;

// The brightness bridge: the display brightness as a whole percent for the page, set at
// its request and reported whenever it changes, whatever changed it. Works through the
// display-services library, else the display system's display-connect services.
// Brightness set at the page's request stays as set at exit.
namespace BrightnessBridge {

// Main thread. Detaches first, then reads, registers and starts the one-second poll.
void attach(const std::shared_ptr<KioskBridge>& bridge);
// Main thread. Stops the poll, clears the cache, drops the bridge.
void detach();

// Percent of a 0..1 fraction and back, in single precision.
int percentOfFraction(float fraction);
float fractionOfPercent(int percent);
// The page's wish: rounded halves away from zero, limited to 0..100, any size accepted.
int percentOfRequest(double value);

void setBrightness(int percent);
std::optional<int> readBrightness();
std::optional<int> readDisplayConnectBrightness();
bool setDisplayConnectBrightness(int percent);
std::vector<platform::DisplayId> controllableDisplays();
std::vector<platform::DisplayId> onlineDisplays();
void pollBrightness();

// The library is opened and its symbols looked up once per process; tests that load a
// different library start over with this.
void forgetDisplayServicesForTesting();

}  // namespace BrightnessBridge
