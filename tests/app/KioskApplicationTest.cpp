// The application binary itself, under an X server and a window manager of the test's
// own: the kiosk window, its full screen, its chrome and the exit on SIGTERM.
#include "ApplicationTestSupport.h"
#include "ChildProcess.h"
#include "TestXDisplay.h"

#include "support/TestEnvironment.h"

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

constexpr long motifHintsFunctions = 1;
constexpr long motifFunctionMinimize = 8;
constexpr long motifFunctionMaximize = 16;
constexpr long motifFunctionClose = 32;

TEST(KioskApplicationTest, TheWindowStaysInFullScreenWithoutControlsAndSigtermEndsTheApplicationCleanly) {
    // Removed last, after the application and the X server have stopped.
    const ScopedWorkDirectory workDirectory("kiosk-application");
    const auto& work = workDirectory.path();
    TestXDisplay display(work);
    ASSERT_TRUE(display.isReady());

    const auto options = applicationOptions(work, display.name());
    ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, options);

    KioskWindowObserver x(display.name());
    ASSERT_TRUE(x.isOpen());
    std::optional<Window> window;
    ASSERT_TRUE(waitFor([&] { return (window = x.findClient(application.pid())).has_value(); }, generousLimit(20s)))
        << contents(work / "stderr.txt");
    EXPECT_EQ(x.title(*window), "Ombrix Candidate");

    // Full screen over the whole screen, opaque, without close, minimise and maximise.
    ASSERT_TRUE(waitFor([&] { return x.isFullScreen(*window) && x.coversTheScreen(*window) && x.isOpaque(*window); },
                        generousLimit(15s)));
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

// The session key is generated on a worker from the start. On a slow machine the
// application may be told to end before the key is done: the generation is stopped and
// its worker joined while the main loop it hands the key to is still there, and the exit
// is as clean as ever.
TEST(KioskApplicationTest, AnExitBeforeTheSessionKeyIsDoneStopsItsGenerationAndIsClean) {
    if (!OMBRIX_PRELOADING_WORKS) GTEST_SKIP() << "no library can be preloaded before a sanitizer's runtime";
    const ScopedWorkDirectory workDirectory("kiosk-application-early-exit");
    const auto& work = workDirectory.path();
    TestXDisplay display(work);
    ASSERT_TRUE(display.isReady());
    auto options = applicationOptions(work, display.name());
    // The key is done only once the exit waits for its worker.
    options.environment["LD_PRELOAD"] = KEY_GENERATION_UNTIL_JOINED;
    ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, options);
    KioskWindowObserver x(display.name());
    ASSERT_TRUE(x.isOpen());
    ASSERT_TRUE(waitFor([&] { return x.findClient(application.pid()).has_value(); }, generousLimit(20s)))
        << contents(work / "stderr.txt");

    application.signal(SIGTERM);
    expectCleanExit(application, work / "stderr.txt", 15s);
}

}  // namespace
