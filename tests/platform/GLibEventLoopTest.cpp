/*
 * Installs a platform::GLibEventLoop as the process's main loop for each test and removes it
 * afterwards. It checks that work posted from a pool thread runs on the main thread, that delayed
 * work waits for its delay and never runs once cancelled, and that a repeating timer can stop
 * itself. Each test spins the loop with runUntil, which reports whether the predicate came true
 * before the time limit.
 */
#include "platform/glib/GLibEventLoop.h"

#include "platform/core/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

class GLibEventLoopTest : public testing::Test {
protected:
    GLibEventLoopTest() { platform::setMainEventLoop(&loop); }
    ~GLibEventLoopTest() override { platform::setMainEventLoop(nullptr); }
    platform::GLibEventLoop loop;
};

TEST_F(GLibEventLoopTest, PostedWorkFromAWorkerRunsOnTheMainThread) {
    std::atomic<bool> onMain{false};
    std::atomic<bool> ran{false};
    platform::runOnPool([&] {
        platform::dispatchMain([&] {
            onMain = platform::isMainThread();
            ran = true;
        });
    });
    ASSERT_TRUE(loop.runUntil([&] { return ran.load(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(onMain);
}

TEST_F(GLibEventLoopTest, TimersFireAfterTheirDelayAndCancelledOnesNever) {
    int fired = 0;
    int cancelled = 0;
    const auto start = std::chrono::steady_clock::now();
    platform::dispatchMainAfter(std::chrono::milliseconds(50), [&] { ++fired; });
    auto id = platform::dispatchMainAfter(std::chrono::milliseconds(20), [&] { ++cancelled; });
    // Cancelled before runUntil ever spins the loop, so its 20 ms timer cannot have fired yet.
    loop.cancel(id);
    ASSERT_TRUE(loop.runUntil([&] { return fired == 1; }, std::chrono::seconds(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // Spinning 50 ms more after the 50 ms timer fired gives the cancelled 20 ms timer ample time
    // to run if cancel had not removed it.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(cancelled, 0);
    loop.cancel(id);  // a second cancel of a gone timer is ignored
}

TEST_F(GLibEventLoopTest, RepeatingTimerCanInvalidateItselfFromItsTick) {
    int ticks = 0;
    platform::RepeatingTimer timer;
    // Assigned after default construction so that the tick can capture timer by reference and
    // invalidate it.
    timer = platform::RepeatingTimer(std::chrono::milliseconds(10), [&] {
        if (++ticks == 3) timer.invalidate();
    });
    loop.runUntil([] { return false; }, std::chrono::milliseconds(150));
    // 150 ms of 10 ms ticks would allow about fifteen, so exactly 3 shows that invalidate stops
    // the timer from inside its own tick.
    EXPECT_EQ(ticks, 3);
}

}  // namespace
