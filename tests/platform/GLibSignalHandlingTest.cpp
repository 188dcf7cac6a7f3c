/*
 * Checks platform::GLibSignalHandling against the process's signal actions as currentSignalAction
 * reports them. A source made for a signal has its handler run by the main loop, on the main
 * thread, at each arrival. Cancelling or destroying sources and setDisposition then show up in
 * that action. The fixture installs its GLibEventLoop as the main loop, and declares signals after
 * loop, so signals is destroyed first.
 */
#include "platform/glib/GLibEventLoop.h"
#include "platform/glib/GLibSignalHandling.h"

#include "support/SignalAction.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class GLibSignalHandlingTest : public testing::Test {
protected:
    GLibSignalHandlingTest() { platform::setMainEventLoop(&loop); }
    ~GLibSignalHandlingTest() override { platform::setMainEventLoop(nullptr); }
    platform::GLibEventLoop loop;
    platform::GLibSignalHandling signals;
};

TEST_F(GLibSignalHandlingTest, ARealSignalRunsTheHandlerOnTheMainLoopInsteadOfEndingTheProcess) {
    // Ignoring the signal first shows that setDisposition writes SIG_IGN; the source made next
    // replaces that action with GLib's own.
    signals.setDisposition(SIGTERM, platform::SignalDisposition::ignore);
    EXPECT_EQ(currentSignalAction(SIGTERM), SIG_IGN);
    int handled = 0;
    bool onMain = false;
    auto source = signals.makeSource(SIGTERM, [&] {
        ++handled;
        onMain = platform::isMainThread();
    });
    // GLib catches the signal from now on.
    EXPECT_NE(currentSignalAction(SIGTERM), SIG_DFL);

    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(loop.runUntil([&] { return handled == 1; }, 5s));
    EXPECT_TRUE(onMain);
    ::kill(::getpid(), SIGTERM);
    // Two kills and two counts show that the source stays armed after its first delivery.
    ASSERT_TRUE(loop.runUntil([&] { return handled == 2; }, 5s)) << "a source handles every arrival";

    source->cancel();
    // Cancelling an already cancelled source must do nothing, and setDisposition afterwards still
    // returns the action to SIG_DFL.
    source->cancel();
    signals.setDisposition(SIGTERM, platform::SignalDisposition::byDefault);
    EXPECT_EQ(currentSignalAction(SIGTERM), SIG_DFL);
}

TEST_F(GLibSignalHandlingTest, ACancelledSourceNoLongerRuns) {
    int handled = 0;
    auto sigint = signals.makeSource(SIGINT, [&] { ++handled; });
    auto sigterm = signals.makeSource(SIGTERM, [&] { handled += 10; });
    sigint.reset();  // destroying a source cancels it
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(loop.runUntil([&] { return handled >= 10; }, 5s));
    // SIGINT is never sent, so exactly 10 shows that SIGTERM's handler ran once and that the reset
    // SIGINT source added nothing.
    EXPECT_EQ(handled, 10);
    EXPECT_EQ(currentSignalAction(SIGINT), SIG_DFL) << "GLib gave its handler up with the last source";
    sigterm->cancel();
}

}  // namespace
