#include "platform/core/Bundle.h"
#include "platform/core/Error.h"
#include "platform/core/Host.h"
#include "platform/core/EventLoop.h"
#include "platform/core/Log.h"
#include "platform/core/ManualEventLoop.h"
#include "platform/core/StandardOutput.h"
#include "platform/core/UserDefaults.h"
#include "platform/core/WorkerPool.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

namespace {

TEST(UserDefaultsTest, WritesPersistAndKeepTheirTypes) {
    auto directory = makeTemporaryDirectory("defaults");
    const auto file = directory / "nested" / "UserDefaults.json";
    {
        platform::UserDefaults defaults(file);
        defaults.setBool("NSQuitAlwaysKeepsWindows", false);
        defaults.setValue("count", 3);
        defaults.setValue("name", "x");
    }
    platform::UserDefaults reopened(file);
    EXPECT_EQ(reopened.boolForKey("NSQuitAlwaysKeepsWindows"), false);
    EXPECT_EQ(reopened.boolForKey("count"), std::nullopt);  // a number is not a boolean
    EXPECT_EQ(reopened.valueForKey("count"), nlohmann::json(3));
    EXPECT_EQ(reopened.valueForKey("missing"), std::nullopt);
    reopened.remove("name");
    EXPECT_EQ(platform::UserDefaults(file).valueForKey("name"), std::nullopt);
    std::filesystem::remove_all(directory);
}

TEST(UserDefaultsTest, DamagedFileStartsAfresh) {
    auto directory = makeTemporaryDirectory("defaults");
    const auto file = directory / "UserDefaults.json";
    std::ofstream(file) << "{not json";
    platform::UserDefaults defaults(file);
    EXPECT_EQ(defaults.boolForKey("a"), std::nullopt);
    defaults.setBool("a", true);
    EXPECT_EQ(platform::UserDefaults(file).boolForKey("a"), true);
    std::filesystem::remove_all(directory);
}

TEST(UserDefaultsTest, StandardDomainLivesUnderTheConfigDirectory) {
    EXPECT_EQ(platform::UserDefaults::standardFileFor("com.example.App").filename(), "UserDefaults.json");
    EXPECT_EQ(platform::UserDefaults::standardFileFor("com.example.App").parent_path().filename(), "com.example.App");
}

TEST(BundleTest, FindsInformationAndResources) {
    TemporaryBundle bundle;
    bundle.addResource("landing-page.html", "<html></html>");
    auto main = platform::Bundle::main();
    EXPECT_EQ(main->bundleIdentifier(), "com.ombrix.OmbrixCandidate.tests");
    EXPECT_EQ(main->infoValue("MinServerVersion"), nlohmann::json("4.5.6"));
    EXPECT_EQ(main->infoValue("Absent"), std::nullopt);
    EXPECT_TRUE(main->urlForResource("landing-page", "html"));
    EXPECT_FALSE(main->urlForResource("landing-page", "js"));
    EXPECT_FALSE(main->urlForResource("../Info", "json"));
    EXPECT_EQ(platform::Bundle::bundleRootOfExecutable("/opt/X.app/Contents/MacOS/X"), "/opt/X.app");
}

TEST(ManualEventLoopTest, RunsPostedWorkInOrderAndTimersByTheVirtualClock) {
    ScopedManualLoop scoped;
    std::vector<std::string> events;
    platform::dispatchMain([&] { events.push_back("a"); });
    platform::dispatchMainAfter(std::chrono::milliseconds(200), [&] { events.push_back("timer"); });
    platform::dispatchMain([&] { events.push_back("b"); });
    scoped.loop().runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"a", "b"}));
    scoped.loop().advanceBy(std::chrono::milliseconds(199));
    EXPECT_EQ(events.size(), 2u);
    scoped.loop().advanceBy(std::chrono::milliseconds(1));
    EXPECT_EQ(events.back(), "timer");
}

TEST(ManualEventLoopTest, RepeatingTimerTicksUntilInvalidated) {
    ScopedManualLoop scoped;
    int ticks = 0;
    platform::RepeatingTimer timer(std::chrono::seconds(300), [&] { ++ticks; });
    scoped.loop().advanceBy(std::chrono::seconds(900));
    EXPECT_EQ(ticks, 3);
    timer.invalidate();
    scoped.loop().advanceBy(std::chrono::seconds(900));
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(scoped.loop().pendingTimerCount(), 0u);
}

// Posting from another thread is done once the work is queued: the loop's owner may run
// the work and destroy the loop at once (the race detector flags any touch after that).
TEST(ManualEventLoopTest, ALoopMayGoAsSoonAsWorkPostedFromAnotherThreadHasRun) {
    for (int round = 0; round < 20; ++round) {
        auto loop = std::make_unique<platform::ManualEventLoop>();
        std::atomic<bool> ran = false;
        std::thread poster([&] { loop->post([&] { ran = true; }); });
        EXPECT_TRUE(loop->runUntil([&] { return ran.load(); }));
        loop.reset();
        poster.join();
    }
}

TEST(WorkerPoolTest, RunsJobsOffTheMainThreadAndBackOnIt) {
    ScopedManualLoop scoped;
    std::atomic<bool> ranOffMain{false};
    bool backOnMain = false;
    platform::runOnPool([&] {
        ranOffMain = !platform::isMainThread();
        platform::runOnMain([&] { backOnMain = platform::isMainThread(); });
    });
    ASSERT_TRUE(scoped.loop().runUntil([&] { return backOnMain; }));
    EXPECT_TRUE(ranOffMain);
}

TEST(LogTest, CapturesOneLinePerRecordWithLevelAndCategory) {
    platform::LogCapture capture;
    platform::Logger logger("com.example", "ContentView");
    logger.log("hello");
    logger.error("bad thing");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"com.example [ContentView] default: hello",
                                                         "com.example [ContentView] error: bad thing"}));
}

TEST(StandardOutputTest, CapturesPrintedLines) {
    platform::StandardOutputCapture capture;
    platform::printLine("Starting assessment mode");
    platform::printLine("Starting assessment mode");
    EXPECT_EQ(capture.count("Starting assessment mode"), 2u);
}

TEST(ErrorTest, GenericDescriptionWhenNoneIsGiven) {
    platform::Error error{"NSURLErrorDomain", -1000, ""};
    EXPECT_EQ(error.localizedDescription(), "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1000.)");
    error.description = "bad URL";
    EXPECT_EQ(error.localizedDescription(), "bad URL");
}

}  // namespace

namespace {

TEST(HostTest, ComputerNameIsThePrettyHostNameOfMachineInfo) {
    auto directory = makeTemporaryDirectory("host");
    struct Case {
        const char* contents;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Exam Room 4 \\\"B\\\"\"\nCHASSIS=desktop\n", "Exam Room 4 \"B\""},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME='Lab PC'\n", "Lab PC"},
        {"PRETTY_HOSTNAME=plain\n", "plain"},
        {"# PRETTY_HOSTNAME=commented\nICON_NAME=computer\n", std::nullopt},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto file = directory / "machine-info";
        std::ofstream(file) << c.contents;
        EXPECT_EQ(platform::localizedComputerName(file), c.name) << c.contents;
    }
    EXPECT_EQ(platform::localizedComputerName(directory / "missing"), std::nullopt);
    EXPECT_FALSE(platform::hostName().empty());
    std::filesystem::remove_all(directory);
}

}  // namespace
