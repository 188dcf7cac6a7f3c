// The application (as the test harness builds it) on a system bus of the test's own that
// restarts while the page is shown: WebKit's web and network processes keep running, so
// the page is not loaded again and keeps what the candidate did in it. Other programs
// that inherit the bundle's GIO modules end with the bus as GLib makes them.
#include "ApplicationTestSupport.h"
#include "ChildProcess.h"
#include "TestXDisplay.h"

#include "support/PrivateBus.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

// Xlib after GoogleTest: its macros (None, Bool) would break GoogleTest's headers.
#include "KioskWindowObserver.h"

#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

// The ids of the processes that have a connection to the bus.
std::set<pid_t> processesOnTheBus(const PrivateSystemBus& bus) {
    const std::string dbus = "org.freedesktop.DBus";
    const std::string names = bus.call(dbus, "/org/freedesktop/DBus", dbus + ".ListNames");
    const std::regex uniqueName("':[0-9.]+'");
    const std::regex processId("uint32 ([0-9]+)");
    std::set<pid_t> processes;
    for (std::sregex_iterator name(names.begin(), names.end(), uniqueName), end; name != end; ++name) {
        try {
            const std::string owner =
                bus.call(dbus, "/org/freedesktop/DBus", dbus + ".GetConnectionUnixProcessID", {name->str()});
            std::smatch found;
            if (std::regex_search(owner, found, processId)) processes.insert(std::stoi(found[1].str()));
        } catch (const std::runtime_error&) {
            // Gone since the listing.
        }
    }
    return processes;
}

class SystemBusRestartApplicationTest : public testing::Test {
protected:
    // What the page answers to SIGWINCH (its counts of keys and clicks) after the given
    // point of the output is the given text.
    bool pageSays(const std::string& what, std::size_t after) {
        const std::string line = "harness: page: " + what + "\n";
        return waitFor(
            [&] {
                application->signal(SIGWINCH);
                return waitFor([&] { return printed().find(line, after) != std::string::npos; }, 500ms);
            },
            generousLimit(10s));
    }
    std::string printed() const { return contents(work.path() / "stdout.txt"); }
    std::string errors() const { return contents(work.path() / "stderr.txt"); }

    // In the order they are made; they go in the reverse one, the application first.
    ScopedWorkDirectory work{"system-bus-restart"};
    PrivateSystemBus bus;
    // The network process's network monitor follows NetworkManager on the bus.
    DBusMockService networkManager{bus, "org.freedesktop.NetworkManager", "networkmanager"};
    TestXDisplay display{work.path()};
    KioskWindowObserver x{display.name()};
    std::optional<ChildProcess> application;
};

TEST_F(SystemBusRestartApplicationTest, WebKitsProcessesOutliveTheBusSoThePageKeepsItsState) {
    ASSERT_TRUE(display.isReady());
    ASSERT_TRUE(x.isOpen());
    // The harness finds the bus through the address the private bus set in this process.
    application.emplace(std::vector<std::string>{KIOSK_APPLICATION_HARNESS},
                        applicationOptions(work.path(), display.name()));
    std::optional<Window> window;
    ASSERT_TRUE(
        waitFor([&] { return (window = x.findKioskWindow(application->pid())).has_value(); }, generousLimit(20s)))
        << errors();
    ASSERT_TRUE(waitFor([&] { return x.isFullScreen(*window); }, generousLimit(15s)));

    // The candidate's work in the page: one click.
    ASSERT_TRUE(pageSays("typed= clicks=0", 0)) << printed() << errors();
    xdotool(display.name(), {"mousemove", "640", "400", "click", "1"});
    ASSERT_TRUE(pageSays("typed= clicks=1", 0)) << printed() << errors();

    std::optional<pid_t> web;
    std::optional<pid_t> network;
    ASSERT_TRUE(waitFor(
        [&] {
            web = liveChildNamed(application->pid(), "WebKitWebProces");
            network = liveChildNamed(application->pid(), "WebKitNetworkPr");
            return web && network;
        },
        generousLimit(10s)));
    // Both hold GLib's connection to the bus (the power-profile monitor, and in the network
    // process the network monitor): without it the restart would show nothing.
    ASSERT_TRUE(waitFor(
        [&] {
            const auto connected = processesOnTheBus(bus);
            return connected.contains(*web) && connected.contains(*network);
        },
        generousLimit(15s)))
        << "the web and network processes never both connected to the system bus";

    const std::size_t beforeTheRestart = printed().size();
    bus.restart();

    // Nothing happens: GLib would end a process with SIGTERM within moments of the close.
    EXPECT_FALSE(waitFor(
        [&] {
            return isGone(*web) || isGone(*network) || errors().find("reloading the page") != std::string::npos;
        },
        5s))
        << errors();
    EXPECT_EQ(liveChildNamed(application->pid(), "WebKitWebProces"), web);
    EXPECT_EQ(liveChildNamed(application->pid(), "WebKitNetworkPr"), network);
    // The page was not loaded again: the click is still counted.
    EXPECT_TRUE(pageSays("typed= clicks=1", beforeTheRestart)) << printed().substr(beforeTheRestart) << errors();
    EXPECT_EQ(errors().find("web content process"), std::string::npos) << errors();

    application->signal(SIGTERM);
    const auto status = application->waitForExit(15s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The modules variable reaches whatever the application starts and what that starts in
// turn. A GIO program that is not one of WebKit's two processes keeps GLib's
// exit-on-close, so that it ends when the bus goes instead of living on with a dead
// connection; a program that runs one of WebKit's executables outlives the bus. The probe
// is the same program in both cases, only its executable's name differs.
TEST(SystemBusModuleTest, OnlyWebKitsWebAndNetworkProcessesOutliveTheBusOtherGioProgramsEndWithIt) {
    const ScopedWorkDirectory work("system-bus-module");
    PrivateSystemBus bus;
    struct Case {
        std::string executableName;
        bool outlivesTheBus;
    };
    const Case cases[] = {
        {"gio-module-probe", false},
        {"WebKitWebProcess", true},
        {"WebKitNetworkProcess", true},
        // The executable decides, not a name that merely contains WebKit's.
        {"WebKitWebProcess.old", false},
    };
    for (const auto& [name, outlives] : cases) {
        SCOPED_TRACE(name);
        const auto executable = work.path() / name;
        std::filesystem::copy_file(GIO_MODULE_PROBE, executable, std::filesystem::copy_options::overwrite_existing);
        const auto output = work.path() / (name + ".txt");
        ChildProcess::Options options;
        options.environment = {{"GIO_EXTRA_MODULES", OMBRIX_GIO_MODULES_DIR}};
        options.standardOutput = output;
        options.standardError = work.path() / (name + ".errors.txt");
        ChildProcess probe({executable.string()}, options);
        ASSERT_TRUE(waitFor([&] { return contents(output).find("probe: on the bus\n") != std::string::npos; },
                            generousLimit(10s)))
            << contents(output);

        bus.restart();
        if (outlives) {
            EXPECT_TRUE(waitFor(
                [&] { return contents(output).find("probe: still running after the close\n") != std::string::npos; },
                generousLimit(10s)))
                << contents(output);
            EXPECT_TRUE(probe.isRunning());
        } else {
            const auto status = probe.waitForExit(generousLimit(10s));
            ASSERT_TRUE(status.has_value()) << "lived on after the bus went: " << contents(output);
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status << contents(output);
            EXPECT_EQ(contents(output).find("still running"), std::string::npos) << contents(output);
        }
    }
}

}  // namespace
