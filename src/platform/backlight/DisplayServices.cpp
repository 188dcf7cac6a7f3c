// The display-services library of the bundle: the brightness of the built-in panel
// through the kernel's backlight class, written through logind so that an ordinary
// desktop session may change it. Opened at run time by the brightness bridge.
//
// A display is the built-in panel when its RandR output is an eDP, LVDS or DSI output;
// the panel's backlight is the first device of /sys/class/backlight, preferring firmware
// over platform over raw interfaces, as desktops do.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gio/gio.h>

#include <cstdint>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#define DISPLAY_SERVICES_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t success = 0;
constexpr std::int32_t notThePanel = 1;
constexpr std::int32_t noBacklight = 2;
constexpr std::int32_t writeFailed = 3;
// logind answers at once; a silent one must not hold the page's request for long.
constexpr int logindTimeoutMs = 2000;

std::mutex settingsLock;
fs::path backlightClass = "/sys/class/backlight";
std::optional<std::uint32_t> panelOverride;

struct Backlight {
    std::string name;
    fs::path directory;
};

std::optional<long> readNumber(const fs::path& file) {
    std::ifstream in(file);
    long value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

std::optional<Backlight> findBacklight() {
    fs::path root;
    {
        std::lock_guard lock(settingsLock);
        root = backlightClass;
    }
    std::error_code error;
    std::optional<Backlight> chosen;
    int chosenRank = 99;
    for (const auto& entry : fs::directory_iterator(root, error)) {
        std::string type;
        std::ifstream(entry.path() / "type") >> type;
        const int rank = type == "firmware" ? 0 : type == "platform" ? 1 : type == "raw" ? 2 : 3;
        const auto name = entry.path().filename().string();
        if (rank < chosenRank || (rank == chosenRank && chosen && name < chosen->name)) {
            chosen = Backlight{name, entry.path()};
            chosenRank = rank;
        }
    }
    return chosen;
}

bool isPanelOutputName(const std::string& name) {
    for (const char* prefix : {"eDP", "LVDS", "DSI"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

// Whether the display (a RandR output of the X display) is the built-in panel. An
// output keeps its name for the life of the X server, so each answer is kept, on one
// connection of the library's own.
bool isPanel(std::uint32_t display) {
    static std::mutex lock;
    static Display* x = nullptr;
    static bool opened = false;
    static std::map<std::uint32_t, bool> known;
    {
        std::lock_guard settings(settingsLock);
        if (panelOverride) return *panelOverride == display;
    }
    std::lock_guard guard(lock);
    if (auto found = known.find(display); found != known.end()) return found->second;
    if (!opened) {
        opened = true;
        x = XOpenDisplay(nullptr);
    }
    if (x == nullptr) return false;
    bool panel = false;
    if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, DefaultRootWindow(x))) {
        for (int i = 0; i < resources->noutput; ++i) {
            if (resources->outputs[i] != display) continue;
            if (XRROutputInfo* info = XRRGetOutputInfo(x, resources, resources->outputs[i])) {
                panel = isPanelOutputName(std::string(info->name, static_cast<std::size_t>(info->nameLen)));
                XRRFreeOutputInfo(info);
            }
        }
        XRRFreeScreenResources(resources);
    }
    known[display] = panel;
    return panel;
}

// Each write has a connection of its own, made on the caller's thread: GLib's shared one
// would end the process when the bus daemon goes away, and once closed it stays the
// shared one while anybody in the process holds it, so writes after a restart of the bus
// would fail for good.
bool setThroughLogind(const std::string& device, std::uint32_t level) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        g_error_free(error);
        return false;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto", "org.freedesktop.login1.Session",
        "SetBrightness", g_variant_new("(ssu)", "backlight", device.c_str(), level), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, logindTimeoutMs, nullptr, &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

DISPLAY_SERVICES_EXPORT bool DisplayServicesCanChangeBrightness(std::uint32_t display) {
    if (!isPanel(display)) return false;
    const auto backlight = findBacklight();
    if (!backlight) return false;
    const auto maximum = readNumber(backlight->directory / "max_brightness");
    return maximum && *maximum > 0;
}

DISPLAY_SERVICES_EXPORT std::int32_t DisplayServicesGetBrightness(std::uint32_t display, float* fraction) {
    if (fraction == nullptr || !isPanel(display)) return notThePanel;
    const auto backlight = findBacklight();
    if (!backlight) return noBacklight;
    const auto level = readNumber(backlight->directory / "brightness");
    const auto maximum = readNumber(backlight->directory / "max_brightness");
    if (!level || !maximum || *maximum <= 0) return noBacklight;
    *fraction = static_cast<float>(*level) / static_cast<float>(*maximum);
    return success;
}

DISPLAY_SERVICES_EXPORT std::int32_t DisplayServicesSetBrightness(std::uint32_t display, float fraction) {
    if (!isPanel(display)) return notThePanel;
    const auto backlight = findBacklight();
    if (!backlight) return noBacklight;
    const auto maximum = readNumber(backlight->directory / "max_brightness");
    if (!maximum || *maximum <= 0 || !std::isfinite(fraction)) return noBacklight;
    const float limited = fraction < 0.0f ? 0.0f : fraction > 1.0f ? 1.0f : fraction;
    const auto level = static_cast<std::uint32_t>(std::lround(limited * static_cast<float>(*maximum)));
    return setThroughLogind(backlight->name, level) ? success : writeFailed;
}

// For the library's own tests: a backlight class directory of the test's making, and the
// display that counts as the built-in panel (X servers in tests have none).
DISPLAY_SERVICES_EXPORT void DisplayServicesUseBacklightForTesting(const char* backlightClassDirectory,
                                                                   std::uint32_t panelDisplay) {
    std::lock_guard lock(settingsLock);
    backlightClass = backlightClassDirectory;
    panelOverride = panelDisplay;
}
