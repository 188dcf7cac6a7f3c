#pragma once

#include "platform/core/Displays.h"

struct _XDisplay;  // Xlib's display connection

namespace platform {

// The X display's monitors through RandR, on a connection of its own opened on first
// use. A display id is the RandR output of a monitor; the main display is the primary
// monitor's. Display-connect services are the outputs that carry the "Backlight" output
// property, scaled to its range. The display-services library is the bundle's own
// Contents/Frameworks/libDisplayServices.so, opened with dlopen.
class RandRDisplaySystem final : public DisplaySystem {
public:
    RandRDisplaySystem() = default;
    ~RandRDisplaySystem() override;
    RandRDisplaySystem(const RandRDisplaySystem&) = delete;
    RandRDisplaySystem& operator=(const RandRDisplaySystem&) = delete;

    std::int32_t getOnlineDisplayList(std::uint32_t room, DisplayId* list, std::uint32_t& count) override;
    DisplayId mainDisplayID() override;
    std::int32_t matchDisplayConnectServices(std::vector<std::unique_ptr<DisplayConnectService>>& services) override;
    std::string displayServicesLibraryPath() override;
    void* openLibrary(const std::string& path) override;
    void* findSymbol(void* library, const char* name) override;

private:
    ::_XDisplay* connection();

    ::_XDisplay* display_ = nullptr;
    bool opened_ = false;
};

}  // namespace platform
