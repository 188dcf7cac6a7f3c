// The delegate's termination signals with real signals, through GLib's signal sources.
#include "app/AppDelegate.h"
#include "app/RecordingApplication.h"

#include "platform/core/InMemoryAssessmentSession.h"
#include "platform/core/InMemoryWindowSystem.h"
#include "platform/core/StandardOutput.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/glib/GLibSignalHandling.h"

#include "support/SignalAction.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A launched delegate on the GLib main loop with GLib's signal sources.
struct LaunchedDelegate {
    // The loop, signal handling, window system and application are registered as the platform's
    // shared instances before launching. This way `applicationDidFinishLaunching` finds them and
    // installs its handlers through GLib's signal sources. One visible window is added first.
    LaunchedDelegate() {
        platform::setMainEventLoop(&loop);
        platform::setSignalHandling(&signals);
        platform::setWindowSystem(&windows);
        platform::setSharedApplication(&application);
        windows.addWindow("Ombrix Candidate")->setVisible(true);
        application.delegate = &delegate;
        delegate.applicationDidFinishLaunching();
    }
    // The shared pointers are cleared before the members are destroyed, so no global is left
    // pointing at a dead member.
    ~LaunchedDelegate() {
        platform::setSharedApplication(nullptr);
        platform::setWindowSystem(nullptr);
        platform::setSignalHandling(nullptr);
        platform::setMainEventLoop(nullptr);
    }

    // Members are destroyed in reverse order, so the loop, declared first, outlives everything
    // that uses it.
    platform::GLibEventLoop loop;
    platform::GLibSignalHandling signals;
    platform::InMemoryWindowSystem windows;
    RecordingApplication application;
    AppDelegate delegate;
};

TEST(TerminationSignalsTest, SigtermThenSigintGiveOneCleanUpAndRestoreTheDefaultActions) {
    platform::StandardOutputCapture output;
    LaunchedDelegate app;
    // A held assessment session makes the clean-up visible: it prints its end request.
    bool active = false;
    // Beginning assessment mode completes asynchronously. The loop has to run until the callback
    // reports success without an error.
    app.delegate.assessment().beginAssessmentMode([&](std::optional<platform::Error> error) { active = !error; });
    ASSERT_TRUE(app.loop.runUntil([&] { return active; }, 5s));
    auto session = std::dynamic_pointer_cast<platform::InMemoryAssessmentSession>(app.delegate.assessment().assessmentSession());
    session->setAnswersEnd(false);
    // Before any signal arrives, the launch has replaced the default action of both SIGTERM and
    // SIGINT.
    EXPECT_NE(currentSignalAction(SIGTERM), SIG_DFL);
    EXPECT_NE(currentSignalAction(SIGINT), SIG_DFL);

    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
    // Both signals are already pending when the loop first runs, so the second one arrives while
    // the first one's clean-up is under way.
    ASSERT_TRUE(app.loop.runUntil([&] { return app.application.willTerminateCalls == 1; }, 5s));
    // An extra 100 ms of loop time gives a second clean-up the chance to show. The counts of one
    // below therefore show that SIGINT was absorbed.
    app.loop.runUntil([] { return false; }, 100ms);

    EXPECT_TRUE(app.delegate.isTerminatingFromSignal());
    EXPECT_EQ(app.application.terminations, 1);
    EXPECT_EQ(output.count("Ending assessment mode"), 1u);
    EXPECT_EQ(session->endCount(), 1);
    // After the clean-up the default actions are back, so a later signal ends the process.
    EXPECT_EQ(currentSignalAction(SIGTERM), SIG_DFL);
    EXPECT_EQ(currentSignalAction(SIGINT), SIG_DFL);
}

// The threadsafe style runs the child in a freshly started test binary instead of a plain fork.
// The child's `_Exit(0)` is reached only if SIGTERM failed to kill it, and that outcome fails
// `KilledBySignal`.
TEST(TerminationSignalsDeathTest, ASignalAfterTheApplicationHasTerminatedEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LaunchedDelegate app;
            platform::sharedApplication().terminate();
            app.loop.runUntil([&] { return app.application.willTerminateCalls == 1; }, 5s);
            ::kill(::getpid(), SIGTERM);
            app.loop.runUntil([] { return false; }, 5s);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

// Exit code 7 is produced only when the installed handler turned SIGTERM into exactly one
// `willTerminate` call. A default action would have killed the child instead.
TEST(TerminationSignalsDeathTest, WhileTheHandlersAreInstalledASignalDoesNotEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LaunchedDelegate app;
            ::kill(::getpid(), SIGTERM);
            app.loop.runUntil([&] { return app.application.willTerminateCalls == 1; }, 5s);
            std::_Exit(app.application.willTerminateCalls == 1 ? 7 : 1);
        },
        testing::ExitedWithCode(7), "");
}

}  // namespace
