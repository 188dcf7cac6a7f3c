// The application (as the test harness builds it: main.cpp plus SIGUSR2 starting
// assessment mode) under an X server of the test's own: the lock-down of the X session,
// the clean-up when the display goes away or the session hangs up, and full screen
// without a window manager.
#include "ApplicationTestSupport.h"
#include "ChildProcess.h"
#include "TestXDisplay.h"

#include "CollectorStandIn.h"
#include "support/SettingsFileCases.h"
#include "support/TestEnvironment.h"
#include "support/XvfbDisplay.h"

#include <gtest/gtest.h>

// Xlib after GoogleTest: its macros (None, Bool) would break GoogleTest's headers.
#include "KioskWindowObserver.h"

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

// The harness application (or the command given) on the given display, or with no
// display at all when it is empty; its output in the work directory.
class RunningApplication {
public:
    RunningApplication(const std::filesystem::path& work, const std::string& display,
                       const std::vector<std::string>& command = {KIOSK_APPLICATION_HARNESS})
        : work_(work) {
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
        if (display.empty()) {
            options.environment.erase("DISPLAY");
            options.environment.erase("WAYLAND_DISPLAY");
            options.unsetEnvironment = {"DISPLAY", "WAYLAND_DISPLAY"};
        }
        options.standardOutput = work / "stdout.txt";
        options.standardError = work / "stderr.txt";
        process_ = std::make_unique<ChildProcess>(command, options);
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
        return waitForLine("harness: assessment mode active", generousLimit(15s));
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
    void launch(const std::vector<std::string>& command = {KIOSK_APPLICATION_HARNESS}) {
        display = std::make_unique<TestXDisplay>(work);
        ASSERT_TRUE(display->isReady());
        x = std::make_unique<KioskWindowObserver>(display->name());
        application = std::make_unique<RunningApplication>(work, display->name(), command);
        ASSERT_TRUE(waitFor([&] { return (window = x->findKioskWindow(application->process().pid())).has_value(); },
                            generousLimit(20s)))
            << application->errors();
        ASSERT_TRUE(waitFor([&] { return x->isFullScreen(*window) && x->isOpaque(*window); }, generousLimit(15s)));
    }

    std::filesystem::path work = makeTemporaryDirectory("assessment-application");
    std::unique_ptr<TestXDisplay> display;
    std::unique_ptr<KioskWindowObserver> x;
    std::unique_ptr<RunningApplication> application;
    std::optional<Window> window;
};

TEST_F(AssessmentApplicationTest, AssessmentModeLocksTheSessionsInputUntilSigterm) {
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_EQ(tryKeyboardGrab(display->name()), 0) << "before assessment mode anyone may grab";

    ASSERT_TRUE(application->startAssessmentMode()) << application->printed();
    EXPECT_EQ(tryKeyboardGrab(display->name()), 1) << "AlreadyGrabbed while assessment mode is active";
    // Clicking and typing still reach the page, once it has loaded and counts them.
    auto pageSaw = [&](const std::string& what) {
        return waitFor(
            [&] {
                application->process().signal(SIGWINCH);
                return application->waitForLine("harness: page: " + what, 500ms);
            },
            generousLimit(10s));
    };
    ASSERT_TRUE(pageSaw("typed= clicks=0")) << application->printed();
    xdotool(display->name(), {"mousemove", "640", "400", "click", "1"});
    ASSERT_TRUE(pageSaw("typed= clicks=1")) << application->printed() << application->errors();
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
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(application->startAssessmentMode()) << application->printed();
    EXPECT_EQ(tryKeyboardGrab(display->name()), 1);
    application->process().signal(SIGKILL);
    application->process().waitForExit(10s);
    EXPECT_EQ(tryKeyboardGrab(display->name()), 0);
}

TEST_F(AssessmentApplicationTest, AKeyboardHeldByAnotherClientMakesAssessmentModeFailToBegin) {
    ASSERT_NO_FATAL_FAILURE(launch());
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
    x = std::make_unique<KioskWindowObserver>(bare->name());
    application = std::make_unique<RunningApplication>(work, bare->name());
    ASSERT_TRUE(waitFor([&] { return (window = x->findKioskWindow(application->process().pid())).has_value(); },
                        generousLimit(20s)))
        << application->errors();
    ASSERT_TRUE(application->startAssessmentMode()) << application->printed();
    x.reset();  // the test's own connection would end the test with the server
    bare.reset();
    EXPECT_EQ(application->exitStatus(15s), 0) << application->errors();
    const auto printed = application->printed();
    EXPECT_NE(printed.find("Ending assessment mode\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("harness: clean-up done\n"), std::string::npos) << printed;
}

// The X server ends while the clean-up runs, as at a log-out just after the request to
// quit: before each step of the clean-up in turn (and after its last one), on both ways
// into it (SIGTERM runs it from the signal's handler, SIGHUP through the application's
// termination), at the first step that uses the display after SIGINT and after the page's
// "ShutdownRequested", and with no request at all. Every step after the loss still runs:
// the helper is stopped, the user's input-source files are written back byte for byte,
// assessment mode is ended, the trace pipeline exports what it held; and the process
// exits 0.
enum class WayOut { displayLossAlone, sigterm, sigint, sighup, shutdownRequested };

struct DisplayLostDuringCleanUp {
    WayOut way;
    int step;  // the harness's numbering: 0 the helper's stop ... 4 keyboard ... 6 telemetry, 7 after the last step
};

std::string nameOf(WayOut way) {
    switch (way) {
        case WayOut::displayLossAlone: return "DisplayLossAlone";
        case WayOut::sigterm: return "Sigterm";
        case WayOut::sigint: return "Sigint";
        case WayOut::sighup: return "Sighup";
        case WayOut::shutdownRequested: return "ShutdownRequested";
    }
    return "";
}

void PrintTo(const DisplayLostDuringCleanUp& lost, std::ostream* out) {
    *out << nameOf(lost.way) << ", step " << lost.step;
}

class DisplayLostDuringCleanUpTest : public testing::TestWithParam<DisplayLostDuringCleanUp> {
protected:
    ~DisplayLostDuringCleanUpTest() override {
        application.reset();
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
    }

    // Asks the application to quit the given way.
    bool askToQuit(WayOut way) {
        switch (way) {
            case WayOut::displayLossAlone: return true;
            case WayOut::sigterm: application->process().signal(SIGTERM); return true;
            case WayOut::sigint: application->process().signal(SIGINT); return true;
            case WayOut::sighup: application->process().signal(SIGHUP); return true;
            case WayOut::shutdownRequested:
                // Until the landing page has loaded and sent it (the page's answer may not
                // come: the clean-up waits for the display's end by then).
                return waitFor(
                    [&] {
                        application->process().signal(SIGWINCH);
                        return application->waitForLine("harness: page: sent", 500ms) || cleanUpBegan();
                    },
                    generousLimit(15s));
        }
        return false;
    }

    bool cleanUpBegan() { return application->printed().find("harness: clean-up step ") != std::string::npos; }

    std::filesystem::path work = makeTemporaryDirectory("display-lost-during-clean-up");
    std::unique_ptr<RunningApplication> application;
};

TEST_P(DisplayLostDuringCleanUpTest, EveryLaterStepRunsAndTheProcessExitsCleanly) {
    const auto [way, step] = GetParam();
    const auto preferences = work / "config" / "com.ombrix.OmbrixCandidate" / "Preferences";
    const std::vector<std::filesystem::path> files{preferences / "com.apple.HIToolbox.json",
                                                   preferences / "com.apple.inputsources.json"};
    for (const auto& file : files) writeSettingsText(file, validUsersSettingsText());
    std::vector<std::string> before;
    for (const auto& file : files) before.push_back(settingsFileFingerprint(file));
    CollectorStandIn collector;
    const auto displayGone = work / "display-gone";

    auto display = std::make_unique<XvfbDisplay>();
    auto x = std::make_unique<KioskWindowObserver>(display->name());
    std::vector<std::string> command{KIOSK_APPLICATION_HARNESS,
                                     "--trace-collector",
                                     std::to_string(collector.port()),
                                     collector.certificateFile().string(),
                                     "--lose-display-at-step",
                                     std::to_string(step),
                                     displayGone.string()};
    if (way == WayOut::shutdownRequested) command.push_back("--page-requests-shutdown");
    application = std::make_unique<RunningApplication>(work, display->name(), command);
    const pid_t pid = application->process().pid();
    ASSERT_TRUE(waitFor([&] { return x->findKioskWindow(pid).has_value(); }, generousLimit(20s)))
        << application->errors();
    ASSERT_TRUE(application->startAssessmentMode()) << application->printed();
    // The exam's entries are in the user's files, and the helper runs.
    ASSERT_TRUE(waitFor([&] { return settingsFileFingerprint(files[0]) != before[0]; }, generousLimit(15s)));
    std::optional<pid_t> helper;
    ASSERT_TRUE(waitFor([&] { return (helper = liveChildNamed(pid, "OmbrixLoader")).has_value(); }, generousLimit(15s)))
        << application->errors();
    x.reset();  // the test's own connection would end the test with the server

    ASSERT_TRUE(askToQuit(way)) << application->printed();
    if (way != WayOut::displayLossAlone) {
        ASSERT_TRUE(application->waitForLine("harness: clean-up step " + std::to_string(step), generousLimit(15s)))
            << application->printed() << application->errors();
    }
    display.reset();  // the X server has ended once this returns
    std::ofstream{displayGone};

    EXPECT_EQ(application->exitStatus(generousLimit(30s)), 0) << application->errors();
    const auto printed = application->printed();
    EXPECT_NE(printed.find("Ending assessment mode\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("harness: clean-up done\n"), std::string::npos) << printed;
    EXPECT_TRUE(isGone(*helper)) << "the helper outlived the application";
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(settingsFileFingerprint(files[i]), before[i]) << files[i];
    bool exported = false;
    for (const auto& names : collector.spanNamesPerRequest())
        for (const auto& name : names) exported = exported || name == "AssessmentManager.BeginAssessmentMode";
    EXPECT_TRUE(exported) << "the trace pipeline was not shut down";
    if (!isGone(*helper)) ::kill(*helper, SIGKILL);
}

std::vector<DisplayLostDuringCleanUp> displayLostDuringCleanUpCases() {
    std::vector<DisplayLostDuringCleanUp> cases{{WayOut::displayLossAlone, -1},
                                                {WayOut::sigint, 4},
                                                {WayOut::shutdownRequested, 4}};
    for (int step = 0; step <= 7; ++step)
        for (WayOut way : {WayOut::sigterm, WayOut::sighup}) cases.push_back({way, step});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EachStep, DisplayLostDuringCleanUpTest, testing::ValuesIn(displayLostDuringCleanUpCases()),
                         [](const testing::TestParamInfo<DisplayLostDuringCleanUp>& info) {
                             if (info.param.way == WayOut::displayLossAlone) return std::string("BeforeTheCleanUp");
                             return "Step" + std::to_string(info.param.step) + "After" + nameOf(info.param.way);
                         });

TEST_F(AssessmentApplicationTest, SighupRunsTheCleanUpAndExitsCleanly) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(application->startAssessmentMode()) << application->printed();
    application->process().signal(SIGHUP);
    EXPECT_EQ(application->exitStatus(15s), 0) << application->errors();
    EXPECT_NE(application->printed().find("Ending assessment mode\n"), std::string::npos) << application->printed();
    EXPECT_NE(application->printed().find("harness: clean-up done\n"), std::string::npos);
    EXPECT_EQ(tryKeyboardGrab(display->name()), 0);
}

// The session key's generation may still run when the process ends; it is stopped, and
// what it would hand over has no main loop left to go to. Without a display the
// application says so and ends with status 1, the real application as well as one whose
// key generation never ends by itself.
TEST_F(AssessmentApplicationTest, WithoutADisplayTheApplicationSaysSoAndExitsWithStatus1) {
    const std::vector<std::string> commands[] = {{OMBRIX_CANDIDATE_EXECUTABLE},
                                                 {KIOSK_APPLICATION_HARNESS, "--hold-session-key"}};
    for (const auto& command : commands) {
        RunningApplication started(work, "", command);
        EXPECT_EQ(started.exitStatus(generousLimit(15s)), 1) << command.back() << "\n" << started.errors();
        const auto errors = started.errors();
        EXPECT_NE(errors.find("OmbrixCandidate: cannot open the display\n"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("fatal"), std::string::npos) << errors;
    }
}

// SIGTERM while the session key is still being made: the clean-up runs and the process
// exits 0, without waiting for the key.
TEST_F(AssessmentApplicationTest, SigtermWhileTheSessionKeyIsStillBeingMadeCleansUpAndExitsCleanly) {
    ASSERT_NO_FATAL_FAILURE(launch({KIOSK_APPLICATION_HARNESS, "--hold-session-key"}));
    application->process().signal(SIGTERM);
    EXPECT_EQ(application->exitStatus(generousLimit(15s)), 0) << application->errors();
    EXPECT_NE(application->printed().find("harness: clean-up done\n"), std::string::npos) << application->printed();
    EXPECT_EQ(application->errors().find("fatal"), std::string::npos) << application->errors();
}

// A kiosk session that starts only this application: no window manager at all.
TEST_F(AssessmentApplicationTest, WithoutAWindowManagerTheWindowCoversTheScreenByItselfAndLocksItsControls) {
    XvfbDisplay bare;
    x = std::make_unique<KioskWindowObserver>(bare.name());
    ASSERT_TRUE(x->isOpen());
    application = std::make_unique<RunningApplication>(work, bare.name());
    ASSERT_TRUE(waitFor([&] { return (window = x->findKioskWindow(application->process().pid())).has_value(); },
                        generousLimit(20s)))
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
