/*
 * Backs a DisplaySystem with displays and connect services that tests fill in directly.
 * openLibrary hands out the address of a static token as the library, and findSymbol resolves
 * three names to free functions here. Those functions reach the instance through the global
 * current, which the newest instance sets. The connect services returned by
 * matchDisplayConnectServices hold references into connectServices and keep a live count on the
 * instance.
 */
#include "platform/core/InMemoryDisplaySystem.h"

#include <cstring>

namespace platform {

namespace {

// Null when no instance exists, so the library functions then fail with 1, or false.
InMemoryDisplaySystem* current = nullptr;

// An unknown or unreadable display gives 1 and leaves *fraction unchanged.
std::int32_t getBrightness(std::uint32_t id, float* fraction) {
    auto* display = current ? current->display(id) : nullptr;
    if (display == nullptr || !display->readable) return 1;
    *fraction = display->fraction;
    return 0;
}

std::int32_t setBrightness(std::uint32_t id, float fraction) {
    auto* display = current ? current->display(id) : nullptr;
    if (display == nullptr || !display->settable) return 1;
    // The requested fraction is logged, but the one settle chooses is stored. Example: if settle
    // rounds to steps of 0.25, a request of 0.6 logs 0.6 and stores 0.5.
    current->displayWrites.emplace_back(id, fraction);
    display->fraction = display->settle(fraction);
    return 0;
}

bool canChangeBrightness(std::uint32_t id) {
    auto* display = current ? current->display(id) : nullptr;
    return display != nullptr && display->canChange;
}

class InMemoryConnectService final : public DisplayConnectService {
public:
    InMemoryConnectService(InMemoryDisplaySystem& system, InMemoryDisplaySystem::ConnectService& state)
        : system_(system), state_(state) {
        // liveConnectServices rises here and falls in the destructor, so tests can see whether
        // callers released every service.
        ++system_.liveConnectServices;
    }
    ~InMemoryConnectService() override { --system_.liveConnectServices; }
    std::int32_t getBrightness(float& fraction) override {
        if (!state_.readable) return 1;
        fraction = state_.fraction;
        return 0;
    }
    // Stores the exact fraction; connect services have no settle and leave displayWrites
    // untouched.
    std::int32_t setBrightness(float fraction) override {
        if (!state_.settable) return 1;
        state_.fraction = fraction;
        return 0;
    }

private:
    InMemoryDisplaySystem& system_;
    InMemoryDisplaySystem::ConnectService& state_;
};

// Only the address matters; it is the library handle, and findSymbol accepts no other.
int libraryToken = 0;

}  // namespace

InMemoryDisplaySystem::InMemoryDisplaySystem() { current = this; }

// Clears the global only if it still points here, so a newer instance keeps its place.
InMemoryDisplaySystem::~InMemoryDisplaySystem() {
    if (current == this) current = nullptr;
}

InMemoryDisplaySystem::Display* InMemoryDisplaySystem::display(DisplayId id) {
    for (auto& display : displays)
        if (display.id == id) return &display;
    return nullptr;
}

// A failing list leaves count untouched. With a null list only the total is given. Example: with 3
// displays and room 2, the first two ids are written and count is 2.
std::int32_t InMemoryDisplaySystem::getOnlineDisplayList(std::uint32_t room, DisplayId* list, std::uint32_t& count) {
    if (displayListFails) return 1;
    if (list == nullptr) {
        count = static_cast<std::uint32_t>(displays.size());
        return 0;
    }
    count = 0;
    for (const auto& display : displays) {
        if (count == room) break;
        list[count++] = display.id;
    }
    return 0;
}

std::int32_t InMemoryDisplaySystem::matchDisplayConnectServices(
    std::vector<std::unique_ptr<DisplayConnectService>>& services) {
    if (matchFails) return 1;
    // Appends one service per ConnectService entry without clearing what the caller's vector
    // already holds.
    for (auto& state : connectServices) services.push_back(std::make_unique<InMemoryConnectService>(*this, state));
    return 0;
}

// The path is ignored. Every call is counted, including those that find no library.
void* InMemoryDisplaySystem::openLibrary(const std::string&) {
    ++libraryOpens;
    return libraryPresent ? &libraryToken : nullptr;
}

void* InMemoryDisplaySystem::findSymbol(void* library, const char* name) {
    ++symbolLookups;
    // A wrong handle, or a name listed in missingSymbols, gives null before any name is matched.
    if (library != &libraryToken || missingSymbols.contains(name)) return nullptr;
    if (std::strcmp(name, "DisplayServicesGetBrightness") == 0) return reinterpret_cast<void*>(&getBrightness);
    if (std::strcmp(name, "DisplayServicesSetBrightness") == 0) return reinterpret_cast<void*>(&setBrightness);
    if (std::strcmp(name, "DisplayServicesCanChangeBrightness") == 0) return reinterpret_cast<void*>(&canChangeBrightness);
    return nullptr;
}

}  // namespace platform
