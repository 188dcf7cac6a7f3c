/*
 * Loads the bundle's display-services library with dlopen, points it at a backlight directory the
 * test builds, and calls its can-change, get and set functions by display id. Reads come from the
 * backlight files. Writes go through a mocked logind session on a private system bus, whose
 * SetBrightness writes the level into the file, so each test checks the file after a set. Further
 * tests cover a restarted bus, a missing logind and a missing backlight. A last test uses a RandR
 * display system under Xvfb, where no brightness is offered.
 */
#include "devices/BrightnessBridge.h"

#include "bridge/KioskBridge.h"
#include "platform/core/Bundle.h"
#include "platform/core/StandardOutput.h"
#include "platform/randr/RandRDisplaySystem.h"
#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"
#include "support/XvfbDisplay.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

using CanChange = bool (*)(std::uint32_t);
using Get = std::int32_t (*)(std::uint32_t, float*);
using Set = std::int32_t (*)(std::uint32_t, float);
using UseBacklight = void (*)(const char*, std::uint32_t);

// The id the fixture binds to the backlight directory; externalMonitor is bound to nothing, so
// calls made with it fail.
constexpr std::uint32_t panel = 0x42;
constexpr std::uint32_t externalMonitor = 0x43;

void writeFile(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// Reads only the first whitespace-separated token, so the trailing newline of the written values
// is dropped.
std::string readFile(const fs::path& file) {
    std::string text;
    std::ifstream(file) >> text;
    return text;
}

// The bundle's display-services library, loaded as the brightness bridge loads it, over
// a backlight class directory of the test's making and logind from python-dbusmock.
class DisplayServicesLibraryTest : public testing::Test {
protected:
    DisplayServicesLibraryTest() {
        // Failing to load throws from the constructor, so the test fails before its body runs.
        library = dlopen(OMBRIX_DISPLAY_SERVICES_LIBRARY, RTLD_LAZY);
        if (library == nullptr) throw std::runtime_error(dlerror());
        canChange = reinterpret_cast<CanChange>(dlsym(library, "DisplayServicesCanChangeBrightness"));
        get = reinterpret_cast<Get>(dlsym(library, "DisplayServicesGetBrightness"));
        set = reinterpret_cast<Set>(dlsym(library, "DisplayServicesSetBrightness"));
        // Used only here, to bind panel to the test's backlight directory.
        auto useBacklight = reinterpret_cast<UseBacklight>(dlsym(library, "DisplayServicesUseBacklightForTesting"));
        // A raw interface beside a firmware one: desktops use the firmware one.
        fs::create_directories(backlights / "intel_backlight");
        // The raw interface reads 100 of 96000 and the firmware one 5 of 10; the tests expect 0.5,
        // so the firmware one is read.
        writeFile(backlights / "intel_backlight" / "type", "raw\n");
        writeFile(backlights / "intel_backlight" / "max_brightness", "96000\n");
        writeFile(backlights / "intel_backlight" / "brightness", "100\n");
        fs::create_directories(backlights / "acpi_video0");
        writeFile(backlights / "acpi_video0" / "type", "firmware\n");
        writeFile(backlights / "acpi_video0" / "max_brightness", "10\n");
        writeFile(backlights / "acpi_video0" / "brightness", "5\n");
        useBacklight(backlights.c_str(), panel);
    }
    // backlights is class inside the temporary directory, so its parent is removed as a whole.
    ~DisplayServicesLibraryTest() override { fs::remove_all(backlights.parent_path()); }

    // logind whose session "auto" (the caller's own) writes the level it is given into the
    // backlight file, as the real one does.
    std::unique_ptr<DBusMockService> startLogind() {
        auto logind = std::make_unique<DBusMockService>(bus, "org.freedesktop.login1", "logind");
        bus.call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
                 {"auto", "seat0", "1000", "candidate", "true"});
        // The method body runs inside the mock: it checks the subsystem argument and writes the
        // level, args[2], into that device's brightness file.
        const std::string code = "assert args[0] == 'backlight'\nopen('" + backlights.string() +
                                 "/' + args[1] + '/brightness', 'w').write(str(args[2]))";
        bus.call("org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                 "org.freedesktop.DBus.Mock.AddMethod",
                 {"org.freedesktop.login1.Session", "SetBrightness", "ssu", "", code});
        // The restart test resets this pointer before restarting the bus and then starts a new
        // logind.
        return logind;
    }

    fs::path backlights = makeTemporaryDirectory("backlight") / "class";
    PrivateSystemBus bus;
    void* library = nullptr;
    CanChange canChange = nullptr;
    Get get = nullptr;
    Set set = nullptr;
};

TEST_F(DisplayServicesLibraryTest, ReadsThePanelsFirmwareBacklightAndWritesThroughLogind) {
    auto logind = startLogind();
    EXPECT_TRUE(canChange(panel));
    EXPECT_FALSE(canChange(externalMonitor));

    float fraction = -1.0f;
    // 5 of 10 on the firmware interface is 0.5, and a return of 0 means success.
    ASSERT_EQ(get(panel, &fraction), 0);
    EXPECT_FLOAT_EQ(fraction, 0.5f);
    EXPECT_NE(get(externalMonitor, &fraction), 0);

    // 0.8 of a maximum of 10 reaches the file as 8, through logind.
    ASSERT_EQ(set(panel, 0.8f), 0);
    EXPECT_EQ(readFile(backlights / "acpi_video0" / "brightness"), "8");
    ASSERT_EQ(get(panel, &fraction), 0);
    EXPECT_FLOAT_EQ(fraction, 0.8f);

    ASSERT_EQ(set(panel, 1.7f), 0);  // limited to the maximum
    EXPECT_EQ(readFile(backlights / "acpi_video0" / "brightness"), "10");
    // A failed set for an unbound id also leaves the raw interface's file untouched.
    EXPECT_NE(set(externalMonitor, 0.3f), 0);
    EXPECT_EQ(readFile(backlights / "intel_backlight" / "brightness"), "100");
}

TEST_F(DisplayServicesLibraryTest, AfterTheSystemBusRestartedWritesGoOverTheNewBus) {
    // Another part of the process holds GLib's shared system-bus connection, as GLib's
    // network monitor does for good; closed, it would stay the shared one.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(shared, nullptr);
    // GLib sets exit-on-close on its shared bus connection by default; clearing it keeps the
    // process running when the restart closes this connection.
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    auto logind = startLogind();
    ASSERT_EQ(set(panel, 0.8f), 0);
    EXPECT_EQ(readFile(backlights / "acpi_video0" / "brightness"), "8");

    logind.reset();
    // Once the bus has restarted, logind is started again, and the next set must reach the new bus
    // rather than the closed connection.
    bus.restart();
    logind = startLogind();
    EXPECT_EQ(set(panel, 0.3f), 0);
    EXPECT_EQ(readFile(backlights / "acpi_video0" / "brightness"), "3");
    g_object_unref(shared);
}

TEST_F(DisplayServicesLibraryTest, WithoutLogindASetFailsAndChangesNothing) {
    // With no logind on the bus the set fails, and the file keeps its 5.
    EXPECT_NE(set(panel, 0.2f), 0);
    EXPECT_EQ(readFile(backlights / "acpi_video0" / "brightness"), "5");
}

TEST_F(DisplayServicesLibraryTest, WithoutABacklightThePanelCannotBeChanged) {
    // With the class directory gone, the panel has nothing to read or write.
    fs::remove_all(backlights);
    float fraction = 0.0f;
    EXPECT_FALSE(canChange(panel));
    EXPECT_NE(get(panel, &fraction), 0);
}

// Under Xvfb there is no built-in panel and no output with a backlight property: the
// application offers no brightness, and says so.
TEST(RandRBrightnessTest, AnXServerWithoutBacklightOffersNoBrightness) {
    XvfbDisplay display;
    ScopedManualLoop mainLoop;
    platform::Bundle::setMain(platform::Bundle(fs::path(OMBRIX_BUNDLE_ROOT)));
    platform::RandRDisplaySystem displays;
    platform::setDisplaySystem(&displays);
    BrightnessBridge::forgetDisplayServicesForTesting();

    // Xvfb offers one online display, and it is the main one.
    EXPECT_EQ(BrightnessBridge::onlineDisplays().size(), 1u);
    EXPECT_EQ(BrightnessBridge::onlineDisplays().front(), displays.mainDisplayID());
    // The library loads, yet attach still finds no brightness, so the lack comes from the display
    // rather than from the library.
    EXPECT_NE(displays.openLibrary(displays.displayServicesLibraryPath()), nullptr);
    platform::StandardOutputCapture output;
    auto bridge = KioskBridge::create();
    BrightnessBridge::attach(bridge);
    EXPECT_EQ(output.count("BrightnessBridge: brightness unavailable, skipping registration"), 1u);
    EXPECT_FALSE(bridge->hasQueryHandler("getBrightness"));
    // Uninstalls the display system, which lives on this test's stack, before it goes out of
    // scope.
    platform::setDisplaySystem(nullptr);
}

}  // namespace
