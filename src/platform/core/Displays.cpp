/*
 * Keeps the installed display system as a process-wide pointer; when none is set, an empty machine
 * answers every call with success.
 */
#include "platform/core/Displays.h"

#include <atomic>

namespace platform {

namespace {

class NoDisplays final : public DisplaySystem {
public:
    // Reports zero displays with a success status and writes nothing to the list.
    std::int32_t getOnlineDisplayList(std::uint32_t, DisplayId*, std::uint32_t& count) override {
        count = 0;
        return 0;
    }
    DisplayId mainDisplayID() override { return 0; }
    std::int32_t matchDisplayConnectServices(std::vector<std::unique_ptr<DisplayConnectService>>&) override { return 0; }
    std::string displayServicesLibraryPath() override { return {}; }
    // Null means the library cannot be had, so callers find neither the library nor its symbols.
    void* openLibrary(const std::string&) override { return nullptr; }
    void* findSymbol(void*, const char*) override { return nullptr; }
};

std::atomic<DisplaySystem*> installedDisplays{nullptr};

}  // namespace

void setDisplaySystem(DisplaySystem* displays) { installedDisplays.store(displays); }

DisplaySystem& displaySystem() {
    static NoDisplays none;
    DisplaySystem* displays = installedDisplays.load();
    return displays != nullptr ? *displays : none;
}

}  // namespace platform
