#include "platform/glib/GLibPostedWork.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

// A private context run on this thread, as the client and device threads run theirs.
class GLibPostedWorkTest : public testing::Test {
protected:
    ~GLibPostedWorkTest() override {
        if (context) g_main_context_unref(context);
    }
    bool iterateUntil(const bool& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context, FALSE);
        return done;
    }
    GMainContext* context = g_main_context_new();
};

// What the poster wrote before posting is there for the work, on the context's thread;
// under ThreadSanitizer this is also the hand-off it must see.
TEST_F(GLibPostedWorkTest, WorkFromAnotherThreadRunsOnTheContextsThreadWithWhatWasWrittenBefore) {
    bool done = false;
    std::string seen;
    std::thread::id ranOn;
    std::thread poster([&] {
        auto written = std::make_shared<std::string>("written before posting");
        platform::postToContext(context, [&, written] {
            seen = *written;
            ranOn = std::this_thread::get_id();
            done = true;
        });
    });
    // Joined only afterwards: the join must not be what orders the two threads.
    const bool ran = iterateUntil(done);
    poster.join();
    ASSERT_TRUE(ran);
    EXPECT_EQ(seen, "written before posting");
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(GLibPostedWorkTest, WorkNeverRunsInlineAndGoesWithAContextThatNeverRanIt) {
    bool ran = false;
    auto held = std::make_shared<int>(0);
    g_main_context_push_thread_default(context);
    platform::postToContext(context, [&ran, held] { ran = true; });
    g_main_context_pop_thread_default(context);
    EXPECT_FALSE(ran);
    EXPECT_EQ(held.use_count(), 2);
    g_main_context_unref(context);
    context = nullptr;
    EXPECT_FALSE(ran);
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
