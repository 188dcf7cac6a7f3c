#pragma once

#include "platform/core/Displays.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

// Displays that tests shape, with a display-services library whose three functions work
// on them: displays that can or cannot be changed or read, a list that cannot be read,
// display-connect services, a missing library or symbol. One instance at a time.
class InMemoryDisplaySystem final : public DisplaySystem {
public:
    struct Display {
        DisplayId id = 0;
        bool canChange = true;
        bool readable = true;
        float fraction = 0.5f;
        bool settable = true;
        // What the display settles on for a requested fraction (neighbouring levels).
        std::function<float(float)> settle = [](float wished) { return wished; };
    };
    struct ConnectService {
        bool readable = true;
        bool settable = true;
        float fraction = 0.5f;
    };

    InMemoryDisplaySystem();
    ~InMemoryDisplaySystem() override;

    std::int32_t getOnlineDisplayList(std::uint32_t room, DisplayId* list, std::uint32_t& count) override;
    DisplayId mainDisplayID() override { return mainDisplay; }
    std::int32_t matchDisplayConnectServices(std::vector<std::unique_ptr<DisplayConnectService>>& services) override;
    std::string displayServicesLibraryPath() override { return "/in-memory/DisplayServices"; }
    void* openLibrary(const std::string& path) override;
    void* findSymbol(void* library, const char* name) override;

    Display* display(DisplayId id);

    std::vector<Display> displays;
    DisplayId mainDisplay = 0;
    bool displayListFails = false;
    std::vector<ConnectService> connectServices;
    bool matchFails = false;
    bool libraryPresent = true;
    std::set<std::string> missingSymbols;

    // What happened, for the assertions.
    int libraryOpens = 0;
    int symbolLookups = 0;
    std::size_t liveConnectServices = 0;
    std::vector<std::pair<DisplayId, float>> displayWrites;
};

}  // namespace platform
