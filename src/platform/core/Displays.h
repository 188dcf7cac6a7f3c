#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

using DisplayId = std::uint32_t;

// A display-connect service: a display whose brightness the display system itself can
// read and write as a fraction from 0 to 1. Status 0 means success. Released when
// destroyed.
class DisplayConnectService {
public:
    virtual ~DisplayConnectService() = default;
    virtual std::int32_t getBrightness(float& fraction) = 0;
    virtual std::int32_t setBrightness(float fraction) = 0;
};

// The machine's displays and the loading of the display-services library. Main thread.
class DisplaySystem {
public:
    virtual ~DisplaySystem() = default;

    // The online displays: with room for none and no list it reports only the count.
    // Status 0 means success.
    virtual std::int32_t getOnlineDisplayList(std::uint32_t room, DisplayId* list, std::uint32_t& count) = 0;
    virtual DisplayId mainDisplayID() = 0;
    // Every display-connect service, in the system's order. Status 0 means success.
    virtual std::int32_t matchDisplayConnectServices(std::vector<std::unique_ptr<DisplayConnectService>>& services) = 0;

    // Where the display-services library lies, its opening (lazy binding) and its
    // symbols; null when either cannot be had.
    virtual std::string displayServicesLibraryPath() = 0;
    virtual void* openLibrary(const std::string& path) = 0;
    virtual void* findSymbol(void* library, const char* name) = 0;
};

// The installed display system. Without one the machine has no displays.
void setDisplaySystem(DisplaySystem* displays);
DisplaySystem& displaySystem();

}  // namespace platform
