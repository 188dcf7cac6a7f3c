// The application (as the test harness builds it: main.cpp plus SIGUSR2 starting
// assessment mode) under an X server of the test's own: the lock-down of the X session,
// the clean-up when the display goes away or the session hangs up, and full screen
// without a window manager.
#include "ApplicationTestSupport.h"
#include "ChildProcess.h"
#include "TestXDisplay.h"

#include "support/TestEnvironment.h"
#include "support/XvfbDisplay.h"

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

// The application's window as another X client sees it.
class XClient {
public:
    explicit XClient(const std::string& display) : connection_(XOpenDisplay(display.c_str())) {
        // Windows come and go while the tree is read: such errors only mean "not this one".
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XClient() {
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

    // The top-level window of the process that carries the kiosk title, with or without a
    // window manager (then it is a child of the root window itself).
    std::optional<Window> findKioskWindow(pid_t pid) {
        std::optional<Window> found;
        forEachWindow(DefaultRootWindow(connection_), [&](Window window) {
            const auto pids = property(window, "_NET_WM_PID", XA_CARDINAL);
            if (!found && !pids.empty() && pids[0] == pid && title(window) == "Ombrix Candidate") found = window;
        });
        return found;
    }

    std::string title(Window window) {
        char* name = nullptr;
        std::string text;
        if (XFetchName(connection_, window, &name) && name) text = name;
        if (name) XFree(name);
        return text;
    }

    bool isViewable(Window window) {
        XWindowAttributes attributes;
        return XGetWindowAttributes(connection_, window, &attributes) && attributes.map_state == IsViewable;
    }

    bool isFullScreen(Window window) {
        const Atom fullScreen = atom("_NET_WM_STATE_FULLSCREEN");
        for (long state : property(window, "_NET_WM_STATE", XA_ATOM)) {
            if (static_cast<Atom>(state) == fullScreen) return true;
        }
        return false;
    }

    std::optional<std::array<int, 4>> geometry(Window window) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(connection_, window, &attributes)) return std::nullopt;
        int x = 0;
        int y = 0;
        Window child = None;
        XTranslateCoordinates(connection_, window, DefaultRootWindow(connection_), 0, 0, &x, &y, &child);
        return std::array<int, 4>{x, y, attributes.width, attributes.height};
    }

    bool isOpaque(Window window) { return property(window, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL).empty(); }

    // The window-manager functions the window still offers (Motif hints): close,
    // minimise and maximise bits.
    long offeredControls(Window window) {
        const auto hints = property(window, "_MOTIF_WM_HINTS", atom("_MOTIF_WM_HINTS"));
        if (hints.size() < 2 || (hints[0] & 1) == 0) return -1;
        return hints[1] & (8 | 16 | 32);
    }

private:
    void forEachWindow(Window parent, const std::function<void(Window)>& visit) {
        Window root = None;
        Window parentReturn = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(connection_, parent, &root, &parentReturn, &children, &count)) return;
        for (unsigned int i = 0; i < count; ++i) {
            visit(children[i]);
            forEachWindow(children[i], visit);
        }
        if (children) XFree(children);
    }

    Display* connection_;
};

// The harness application on the given display, its output in the work directory.
class RunningApplication {
public:
    RunningApplication(const std::filesystem::path& work, const std::string& display) : work_(work) {
        ChildProcess::Options options;
        options.environment = {{"DISPLAY", display},
                               {"HOME", work.string()},
                               {"XDG_CONFIG_HOME", (work / "config").string()},
                               {"XDG_RUNTIME_DIR", work.string()},
                               {"NO_AT_BRIDGE", "1"},
                               {"GSETTINGS_BACKEND", "memory"}};
        // Set to see that the application keeps to X11 by itself.
        options.environment["WAYLAND_DISPLAY"] = "wayland-test-absent";
        options.environment["GDK_BACKEND"] = "wayland,x11";
        options.standardOutput = work / "stdout.txt";
        options.standardError = work / "stderr.txt";
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{KIOSK_APPLICATION_HARNESS}, options);
    }

    ChildProcess& process() { return *process_; }
    std::string printed() const { return contents(work_ / "stdout.txt"); }
    std::string errors() const { return contents(work_ / "stderr.txt"); }
    bool waitForLine(const std::string& line, std::chrono::milliseconds limit) {
        return waitFor([&] { return printed().find(line + "\n") != std::string::npos; }, limit);
    }

    // Starts assessment mode as a successful server check does and waits for its outcome.
    bool startAssessmentMode() {
        process_->signal(SIGUSR2);
        return waitForLine("harness: assessment mode active", 15s);
    }

    // The exit status, when it ended by exiting.
    std::optional<int> exitStatus(std::chrono::milliseconds limit) {
        const auto status = process_->waitForExit(limit);
        if (!status) return std::nullopt;
        if (!WIFEXITED(*status)) return 128 + (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
        return WEXITSTATUS(*status);
    }

private:
    std::filesystem::path work_;
    std::unique_ptr<ChildProcess> process_;
};

// The second X client's keyboard grab: 0 Success, 1 AlreadyGrabbed, ...
int tryKeyboardGrab(const std::string& display, const std::vector<std::string>& arguments = {"try"}) {
    ChildProcess::Options options;
    options.environment = {{"DISPLAY", display}};
    std::vector<std::string> command{X_GRAB_PROBE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess probe(command, options);
    const auto status = probe.waitForExit(10s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}


class AssessmentApplicationTest : public testing::Test {
protected:
    ~AssessmentApplicationTest() override {
        application.reset();
        x.reset();
        display.reset();
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
    }

    // The application under a window manager, its kiosk window in full screen.
    void launch() {
        display = std::make_unique<TestXDisplay>(work);
        ASSERT_TRUE(display->isReady());
        x = std::make_unique<XClient>(display->name());
        application = std::make_unique<RunningApplication>(work, display->name());
        ASSERT_TRUE(waitFor([&] { return (window = x->findKioskWindow(application->process().pid())).has_value(); }, 20s))
            << application->errors();
        ASSERT_TRUE(waitFor([&] { return x->isFullScreen(*window) && x->isOpaque(*window); }, 15s));
    }

    std::filesystem::path work = makeTemporaryDirectory("assessment-application");
    std::unique_ptr<TestXDisplay> display;
    std::unique_ptr<XClient> x;
    std::unique_ptr<RunningApplication> application;
    std::optional<Window> window;
};

TEST_F(AssessmentApplicationTest, AssessmentModeLocksTheSessionsInputUntilSigterm) {
    launch();
    EXPECT_EQ(tryKeyboardGrab(display->name()), 0) << "before assessment mode anyone may grab";

    ASSERT_TRUE(application->startAssessmentMode()) << application->printed();
    EXPECT_EQ(tryKeyboardGrab(display->name()), 1) << "AlreadyGrabbed while assessment mode is active";
    // Clicking and typing still reach the page.
    application->process().signal(SIGWINCH);
    ASSERT_TRUE(application->waitForLine("harness: page: typed= clicks=0", 10s)) << application->printed();
    auto pageSaw = [&](const std::string& what) {
        return waitFor(
            [&] {
                application->process().signal(SIGWINCH);
                return application->waitForLine("harness: page: " + what, 500ms);
            },
            10s);
    };
    xdotool(display->name(), {"mousemove", "640", "400", "click", "1"});
    ASSERT_TRUE(pageSaw("typed= clicks=1")) << application->printed();
    xdotool(display->name(), {"type", "--delay", "20", "kiosk"});
    EXPECT_TRUE(pageSaw("typed=kiosk clicks=1")) << application->printed();

    // The window manager's bindings (show the desktop, switch windows, close) reach it no more.
    xdotool(display->name(), {"key", "super+d", "alt+Tab", "alt+F4"});
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(x->isViewable(*window));
    EXPECT_TRUE(x->isFullScreen(*window));
    EXPECT_EQ(application->printed().find("interrupted"), std::string::npos) << application->printed();
    EXPECT_EQ(tryKeyboardGrab(display->name()), 1);
    // They went to the page instead.
    EXPECT_TRUE(waitFor(
        [&] {
            application->process().signal(SIGWINCH);
            std::this_thread::sleep_for(300ms);
            return application->printed().find("Tab") != std::string::npos;
        },
        10s))
        << application->printed();

    application->process().signal(SIGTERM);
    EXPECT_EQ(application->exitStatus(15s), 0);
    EXPECT_NE(application->printed().find("Ending assessment mode\n"), std::string::npos);
    EXPECT_EQ(tryKeyboardGrab(display->name()), 0) << "free again after the application ended";
}

TEST_F(AssessmentApplicationTest, SigkillFreesTheGrabToo) {
    launch();
    ASSERT_TRUE(application->startAssessmentMode()) << application->printed();
    EXPECT_EQ(tryKeyboardGrab(display->name()), 1);
    application->process().signal(SIGKILL);
    application->process().waitForExit(10s);
    EXPECT_EQ(tryKeyboardGrab(display->name()), 0);
}

TEST_F(AssessmentApplicationTest, AKeyboardHeldByAnotherClientMakesAssessmentModeFailToBegin) {
    launch();
    ChildProcess::Options options;
    options.environment = {{"DISPLAY", display->name()}};
    options.standardOutput = work / "probe.txt";
    ChildProcess holder({X_GRAB_PROBE, "hold", "30000"}, options);
    ASSERT_TRUE(waitFor([&] { return contents(work / "probe.txt") == "held\n"; }, 10s));

    application->process().signal(SIGUSR2);
    ASSERT_TRUE(application->waitForLine(
        "harness: assessment mode failed: Another application holds the keyboard or the pointer", 15s))
        << application->printed();
    EXPECT_NE(application->printed().find("Assessment state:  inactive  (was activating )\n"), std::string::npos);
}

// Killing the X server under the application (no window manager, so nothing hides the
// window first): the clean-up runs, ending the held assessment session, and the
// application exits with status 0, not GDK's status 1.
TEST_F(AssessmentApplicationTest, LosingTheDisplayRunsTheCleanUpAndExitsCleanly) {
    auto bare = std::make_unique<XvfbDisplay>();
    x = std::make_unique<XClient>(bare->name());
    application = std::make_unique<RunningApplication>(work, bare->name());
    ASSERT_TRUE(waitFor([&] { return (window = x->findKioskWindow(application->process().pid())).has_value(); }, 20s))
        << application->errors();
    ASSERT_TRUE(application->startAssessmentMode()) << application->printed();
    x.reset();  // the test's own connection would end the test with the server
    bare.reset();
    EXPECT_EQ(application->exitStatus(15s), 0) << application->errors();
    const auto printed = application->printed();
    EXPECT_NE(printed.find("Ending assessment mode\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("harness: clean-up done\n"), std::string::npos) << printed;
}

TEST_F(AssessmentApplicationTest, SighupRunsTheCleanUpAndExitsCleanly) {
    launch();
    ASSERT_TRUE(application->startAssessmentMode()) << application->printed();
    application->process().signal(SIGHUP);
    EXPECT_EQ(application->exitStatus(15s), 0) << application->errors();
    EXPECT_NE(application->printed().find("Ending assessment mode\n"), std::string::npos) << application->printed();
    EXPECT_NE(application->printed().find("harness: clean-up done\n"), std::string::npos);
    EXPECT_EQ(tryKeyboardGrab(display->name()), 0);
}

// A kiosk session that starts only this application: no window manager at all.
TEST_F(AssessmentApplicationTest, WithoutAWindowManagerTheWindowCoversTheScreenByItselfAndLocksItsControls) {
    XvfbDisplay bare;
    x = std::make_unique<XClient>(bare.name());
    ASSERT_TRUE(x->isOpen());
    application = std::make_unique<RunningApplication>(work, bare.name());
    ASSERT_TRUE(waitFor([&] { return (window = x->findKioskWindow(application->process().pid())).has_value(); }, 20s))
        << application->errors();
    ASSERT_TRUE(waitFor(
        [&] {
            return x->geometry(*window) == std::array<int, 4>{0, 0, 1280, 800} && x->isOpaque(*window) &&
                   x->offeredControls(*window) == 0;
        },
        15s))
        << "controls " << x->offeredControls(*window) << "; " << application->printed();
    EXPECT_TRUE(x->isViewable(*window));

    application->process().signal(SIGTERM);
    EXPECT_EQ(application->exitStatus(15s), 0);
    EXPECT_EQ(application->printed().find("WARNING:"), std::string::npos) << application->printed();
    application.reset();
    x.reset();
}

}  // namespace
