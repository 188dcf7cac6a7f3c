/*
 * Answers display queries through RandR on one X connection that connection() opens on first use
 * and the destructor closes. The online list and the main display come from RandR monitors, each
 * one identified by its first output. Display-connect services wrap the outputs whose backlight
 * property has a usable range. Every query calls connection() first and fails with status 1, or
 * returns id 0, when no display or no RandR extension is available. Libraries are loaded with
 * dlopen and their symbols found with dlsym.
 */
#include "platform/randr/RandRDisplaySystem.h"

#include "platform/core/Bundle.h"
#include "platform/x11/X11DisplayLoss.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>

#include <cmath>
#include <vector>

namespace platform {

namespace {

// Every method here returns 0 for success and 1 for failure.
constexpr std::int32_t success = 0;
constexpr std::int32_t failure = 1;

// The monitors' outputs, primary flag beside each.
std::vector<std::pair<DisplayId, bool>> monitorOutputs(Display* x) {
    std::vector<std::pair<DisplayId, bool>> outputs;
    int count = 0;
    // Passing True asks for active monitors only. A monitor with no outputs is skipped, and only a
    // monitor's first output becomes its id.
    XRRMonitorInfo* monitors = XRRGetMonitors(x, DefaultRootWindow(x), True, &count);
    if (monitors == nullptr) return outputs;
    for (int i = 0; i < count; ++i)
        if (monitors[i].noutput > 0) outputs.emplace_back(static_cast<DisplayId>(monitors[i].outputs[0]), monitors[i].primary != 0);
    XRRFreeMonitors(monitors);
    return outputs;
}

// An output's backlight property, read and written within the range RandR gives for it.
class BacklightProperty final : public DisplayConnectService {
public:
    BacklightProperty(Display* x, RROutput output, Atom property, long minimum, long maximum)
        : x_(x), output_(output), property_(property), minimum_(minimum), maximum_(maximum) {}

    std::int32_t getBrightness(float& fraction) override {
        unsigned char* data = nullptr;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        if (XRRGetOutputProperty(x_, output_, property_, 0, 1, False, False, XA_INTEGER, &type, &format, &items,
                                 &after, &data) != Success)
            return failure;
        std::int32_t status = failure;
        // Only a single 32-bit integer is accepted. Xlib hands back 32-bit items as long values,
        // hence the long read. The data is freed whether or not it matched.
        if (type == XA_INTEGER && format == 32 && items == 1) {
            const long value = *reinterpret_cast<long*>(data);
            // For example, with range 0..937 and a read value of 468, the fraction is 468/937 ≈
            // 0.4995. The divisor is nonzero because objects of this class are only built when the
            // maximum is above the minimum.
            fraction = static_cast<float>(value - minimum_) / static_cast<float>(maximum_ - minimum_);
            status = success;
        }
        XFree(data);
        return status;
    }

    std::int32_t setBrightness(float fraction) override {
        if (!std::isfinite(fraction)) return failure;
        // Out-of-range fractions clamp to the ends. For example, 0.5 on range 0..937 gives 0 +
        // lround(468.5) = 469.
        const float limited = fraction < 0.0f ? 0.0f : fraction > 1.0f ? 1.0f : fraction;
        long value = minimum_ + std::lround(limited * static_cast<float>(maximum_ - minimum_));
        XRRChangeOutputProperty(x_, output_, property_, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&value), 1);
        // XSync flushes the change and waits for the server to process it before returning.
        XSync(x_, False);
        return success;
    }

private:
    Display* x_;
    RROutput output_;
    Atom property_;
    long minimum_;
    long maximum_;
};

}  // namespace

RandRDisplaySystem::~RandRDisplaySystem() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

Display* RandRDisplaySystem::connection() {
    // opened_ limits the attempt to one. A failed open, or a display without RandR, leaves
    // display_ null, and later calls return null without retrying.
    if (!opened_) {
        opened_ = true;
        display_ = XOpenDisplay(nullptr);
        survivesDisplayLoss(display_);
        int event = 0, error = 0;
        if (display_ != nullptr && !XRRQueryExtension(display_, &event, &error)) {
            XCloseDisplay(display_);
            display_ = nullptr;
        }
    }
    return display_;
}

std::int32_t RandRDisplaySystem::getOnlineDisplayList(std::uint32_t room, DisplayId* list, std::uint32_t& count) {
    Display* x = connection();
    if (x == nullptr) return failure;
    const auto outputs = monitorOutputs(x);
    // A null list is a size query: count gets the full number of outputs, whatever room is.
    if (list == nullptr) {
        count = static_cast<std::uint32_t>(outputs.size());
        return success;
    }
    count = 0;
    for (const auto& [output, primary] : outputs) {
        // Otherwise at most room ids are written, count reports how many were written, and any
        // further outputs are dropped.
        if (count == room) break;
        list[count++] = output;
    }
    return success;
}

DisplayId RandRDisplaySystem::mainDisplayID() {
    Display* x = connection();
    if (x == nullptr) return 0;
    const auto outputs = monitorOutputs(x);
    for (const auto& [output, primary] : outputs)
        if (primary) return output;
    // With no primary monitor, the first listed one is used; with no monitors, the result is 0.
    return outputs.empty() ? 0 : outputs.front().first;
}

std::int32_t RandRDisplaySystem::matchDisplayConnectServices(std::vector<std::unique_ptr<DisplayConnectService>>& services) {
    Display* x = connection();
    if (x == nullptr) return failure;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, DefaultRootWindow(x));
    if (resources == nullptr) return failure;
    // Drivers name the property "Backlight"; older ones "BACKLIGHT".
    for (const char* name : {"Backlight", "BACKLIGHT"}) {
        const Atom property = XInternAtom(x, name, True);
        if (property == None) continue;
        for (int i = 0; i < resources->noutput; ++i) {
            XRRPropertyInfo* info = XRRQueryOutputProperty(x, resources->outputs[i], property);
            if (info == nullptr) continue;
            // Only a range property with exactly two values, the second above the first, is kept.
            if (info->range && info->num_values == 2 && info->values[1] > info->values[0])
                services.push_back(std::make_unique<BacklightProperty>(x, resources->outputs[i], property,
                                                                       info->values[0], info->values[1]));
            XFree(info);
        }
        // The second name is only tried when the first produced nothing. A caller's vector that
        // was already non-empty also stops the loop here.
        if (!services.empty()) break;
    }
    XRRFreeScreenResources(resources);
    return success;
}

std::string RandRDisplaySystem::displayServicesLibraryPath() {
    return (Bundle::main()->root() / "Contents" / "Frameworks" / "libDisplayServices.so").string();
}

// RTLD_LAZY defers resolving function symbols until they are first called.
void* RandRDisplaySystem::openLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_LAZY); }

void* RandRDisplaySystem::findSymbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace platform
