// The application binary itself, under an X server and a window manager of the test's
// own: the kiosk window, its full screen, its chrome and the exit on SIGTERM.
#include "ApplicationTestSupport.h"
#include "ChildProcess.h"
#include "TestXDisplay.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr long motifHintsFunctions = 1;
constexpr long motifFunctionMinimize = 8;
constexpr long motifFunctionMaximize = 16;
constexpr long motifFunctionClose = 32;

// What the test sees of the application's window, through its own X connection.
class WindowObserver {
public:
    explicit WindowObserver(const std::string& display) : connection_(XOpenDisplay(display.c_str())) {}
    ~WindowObserver() {
        if (connection_) XCloseDisplay(connection_);
    }

    bool isOpen() const { return connection_ != nullptr; }
    Atom atom(const char* name) { return XInternAtom(connection_, name, False); }

    std::vector<long> property(Window window, const char* name, Atom type) {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::vector<long> values;
        if (XGetWindowProperty(connection_, window, atom(name), 0, 64, False, type, &actualType, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && format == 32) {
            const auto* items = reinterpret_cast<const long*>(data);
            values.assign(items, items + count);
        }
        if (data) XFree(data);
        return values;
    }

    // The managed client window of the process, once the window manager lists it.
    std::optional<Window> findClient(pid_t pid) {
        for (long client : property(DefaultRootWindow(connection_), "_NET_CLIENT_LIST", XA_WINDOW)) {
            const auto pids = property(static_cast<Window>(client), "_NET_WM_PID", XA_CARDINAL);
            if (!pids.empty() && pids[0] == pid) return static_cast<Window>(client);
        }
        return std::nullopt;
    }

    std::string title(Window window) {
        char* name = nullptr;
        std::string title;
        if (XFetchName(connection_, window, &name) && name) title = name;
        if (name) XFree(name);
        return title;
    }

    bool isFullScreen(Window window) {
        const Atom fullScreen = atom("_NET_WM_STATE_FULLSCREEN");
        for (long state : property(window, "_NET_WM_STATE", XA_ATOM)) {
            if (static_cast<Atom>(state) == fullScreen) return true;
        }
        return false;
    }

    // Position on the root window and size.
    std::optional<std::array<int, 4>> geometry(Window window) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(connection_, window, &attributes)) return std::nullopt;
        int x = 0;
        int y = 0;
        Window child = None;
        XTranslateCoordinates(connection_, window, DefaultRootWindow(connection_), 0, 0, &x, &y, &child);
        return std::array<int, 4>{x, y, attributes.width, attributes.height};
    }

    bool coversTheScreen(Window window) {
        return geometry(window) == std::array<int, 4>{0, 0, TestXDisplay::width, TestXDisplay::height};
    }

    // Opaque: GTK removes the opacity property at full opacity.
    bool isOpaque(Window window) { return property(window, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL).empty(); }

    bool isViewable(Window window) {
        XWindowAttributes attributes;
        return XGetWindowAttributes(connection_, window, &attributes) && attributes.map_state == IsViewable;
    }

    void follow(Window window) {
        XSelectInput(connection_, window, StructureNotifyMask | PropertyChangeMask);
        XFlush(connection_);
    }

    // The window manager's close request, as its close button would send it.
    void requestClose(Window window) {
        sendClientMessage(window, "WM_PROTOCOLS", {static_cast<long>(atom("WM_DELETE_WINDOW")), CurrentTime}, window,
                          NoEventMask);
    }

    // Asks the window manager to take the window out of full screen (EWMH): remove the
    // full-screen state, asked by an application.
    void requestLeaveFullScreen(Window window) {
        sendClientMessage(window, "_NET_WM_STATE", {0, static_cast<long>(atom("_NET_WM_STATE_FULLSCREEN")), 0, 1},
                          DefaultRootWindow(connection_), SubstructureRedirectMask | SubstructureNotifyMask);
    }

    // A 32-bit client message about the window, sent to the destination with the mask.
    void sendClientMessage(Window window, const char* type, std::initializer_list<long> data, Window destination,
                           long mask) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom(type);
        event.xclient.format = 32;
        int index = 0;
        for (long value : data) event.xclient.data.l[index++] = value;
        XSendEvent(connection_, destination, False, mask, &event);
        XFlush(connection_);
    }

    // Sizes the window took, from the configure events since follow().
    std::vector<std::pair<int, int>> takeConfiguredSizes() {
        std::vector<std::pair<int, int>> sizes;
        while (XPending(connection_) > 0) {
            XEvent event;
            XNextEvent(connection_, &event);
            if (event.type == ConfigureNotify) sizes.emplace_back(event.xconfigure.width, event.xconfigure.height);
        }
        return sizes;
    }

private:
    Display* connection_;
};

TEST(KioskApplicationTest, TheWindowStaysInFullScreenWithoutControlsAndSigtermEndsTheApplicationCleanly) {
    const auto work = makeTemporaryDirectory("kiosk-application");
    // Removed last, after the application and the X server have stopped.
    struct RemoveWhenDone {
        std::filesystem::path directory;
        ~RemoveWhenDone() {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        }
    } removeWhenDone{work};
    TestXDisplay display(work);
    ASSERT_TRUE(display.isReady());

    ChildProcess::Options options;
    options.environment = {{"DISPLAY", display.name()},
                           {"HOME", work.string()},
                           {"XDG_CONFIG_HOME", (work / "config").string()},
                           {"XDG_RUNTIME_DIR", work.string()},
                           {"GDK_BACKEND", "x11"},
                           {"NO_AT_BRIDGE", "1"},
                           {"GSETTINGS_BACKEND", "memory"}};
    options.unsetEnvironment = {"WAYLAND_DISPLAY"};
    options.standardOutput = work / "stdout.txt";
    options.standardError = work / "stderr.txt";
    ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, options);

    WindowObserver x(display.name());
    ASSERT_TRUE(x.isOpen());
    std::optional<Window> window;
    ASSERT_TRUE(waitFor([&] { return (window = x.findClient(application.pid())).has_value(); }, 20s))
        << contents(work / "stderr.txt");
    EXPECT_EQ(x.title(*window), "Ombrix Candidate");

    // Full screen over the whole screen, opaque, without close, minimise and maximise.
    ASSERT_TRUE(waitFor([&] { return x.isFullScreen(*window) && x.coversTheScreen(*window) && x.isOpaque(*window); }, 15s));
    const auto hints = x.property(*window, "_MOTIF_WM_HINTS", x.atom("_MOTIF_WM_HINTS"));
    ASSERT_GE(hints.size(), 2u);
    EXPECT_NE(hints[0] & motifHintsFunctions, 0);
    EXPECT_EQ(hints[1] & (motifFunctionClose | motifFunctionMinimize | motifFunctionMaximize), 0);

    // A close request is refused; taken out of full screen, the window goes straight back.
    x.follow(*window);
    x.requestClose(*window);
    x.requestLeaveFullScreen(*window);
    bool leftFullScreen = false;
    ASSERT_TRUE(waitFor(
        [&] {
            for (auto [width, height] : x.takeConfiguredSizes()) {
                if (width != TestXDisplay::width || height != TestXDisplay::height) leftFullScreen = true;
            }
            return leftFullScreen && x.isFullScreen(*window) && x.coversTheScreen(*window);
        },
        15s))
        << "left full screen: " << leftFullScreen;
    EXPECT_TRUE(x.isOpaque(*window));
    EXPECT_TRUE(x.isViewable(*window)) << "the close request was refused";
    EXPECT_TRUE(application.isRunning());

    application.signal(SIGTERM);
    const auto status = application.waitForExit(15s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // Nothing went wrong on the way: no window warning or error line.
    const std::string printed = contents(work / "stdout.txt");
    EXPECT_EQ(printed.find("WARNING:"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("ERROR:"), std::string::npos) << printed;
}

}  // namespace
