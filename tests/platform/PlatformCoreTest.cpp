#include "platform/core/Bundle.h"
#include "platform/core/ContentProcessRecovery.h"
#include "platform/core/Error.h"
#include "platform/core/Host.h"
#include "platform/core/EventLoop.h"
#include "platform/core/Log.h"
#include "platform/core/ManualEventLoop.h"
#include "platform/core/StandardOutput.h"
#include "platform/core/UserDefaults.h"
#include "platform/core/WorkerPool.h"
#include "platform/posix/PosixLocalSockets.h"
#include "platform/posix/PosixProcessLauncher.h"
#include "support/SettingsFileCases.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// Every write replaces the file (a new one renamed over it), so its inode tells whether
// the file was written.
TEST(UserDefaultsTest, SeveralValuesAreWrittenOnceAndUnchangedValuesNotAtAll) {
    auto directory = makeTemporaryDirectory("defaults");
    const auto file = directory / "UserDefaults.json";
    auto inode = [&] {
        struct stat status {};
        return ::stat(file.c_str(), &status) == 0 ? status.st_ino : ino_t{0};
    };
    platform::UserDefaults defaults(file);
    defaults.setValue("kept", "x");
    const auto first = inode();

    defaults.setValues({{"a", false}, {"b", false}, {"kept", "x"}});
    const auto written = inode();
    EXPECT_NE(written, first);
    platform::UserDefaults reread(file);
    EXPECT_EQ(reread.boolForKey("a"), false);
    EXPECT_EQ(reread.boolForKey("b"), false);
    EXPECT_EQ(reread.valueForKey("kept"), nlohmann::json("x"));

    // The same values again, one at a time or together: the file stays as it is.
    defaults.setValues({{"a", false}, {"b", false}});
    defaults.setBool("a", false);
    EXPECT_EQ(inode(), written);
    // One changed value writes the file again.
    defaults.setValues({{"a", false}, {"b", true}});
    EXPECT_NE(inode(), written);
    EXPECT_EQ(platform::UserDefaults(file).boolForKey("b"), true);
    std::filesystem::remove_all(directory);
}

// Whatever sits where the file belongs is read without blocking or throwing; only a
// readable file holding one object is ever written, anything else stays as it was.
TEST(UserDefaultsTest, OnlyAReadableObjectFileIsUsedAndAnythingElseIsLeftAsItIs) {
    for (const auto& c : settingsFileCases()) {
        SCOPED_TRACE(c.name);
        auto directory = makeTemporaryDirectory("defaults");
        const auto file = directory / "UserDefaults.json";
        c.place(file);
        const auto before = settingsFileFingerprint(file);
        const auto shape = settingsFileShape(file);
        platform::LogCapture log;
        platform::UserDefaults defaults(file);

        EXPECT_EQ(defaults.valueForKey("UsersOwnKey"), c.usable ? std::optional(nlohmann::json(1.5)) : std::nullopt);
        defaults.setBool("NSQuitAlwaysKeepsWindows", false);
        defaults.setValues({{"a", 1}, {"b", 2}});
        defaults.remove("UsersOwnKey");
        if (c.usable) {
            platform::UserDefaults reread(file);
            EXPECT_EQ(reread.boolForKey("NSQuitAlwaysKeepsWindows"), false);
            EXPECT_EQ(reread.valueForKey("b"), nlohmann::json(2));
            EXPECT_EQ(reread.valueForKey("UsersOwnKey"), std::nullopt);
            EXPECT_EQ(reread.valueForKey("AppleInputSourceHistory"), nlohmann::json::array());
            EXPECT_TRUE(log.records().empty());
            // A link stays a link to the same file, and that file keeps its permissions.
            EXPECT_EQ(settingsFileShape(file), shape);
        } else {
            EXPECT_EQ(settingsFileFingerprint(file), before);
            EXPECT_EQ(defaults.boolForKey("NSQuitAlwaysKeepsWindows"), std::nullopt);
            EXPECT_TRUE(log.contains("[UserDefaults] error: Cannot read the user defaults at " + file.string() + ": " +
                                     c.reason))
                << testing::PrintToString(log.lines());
            EXPECT_TRUE(log.contains("[UserDefaults] error: Not saving the user defaults: " + file.string() +
                                     " could not be read and is left as it is"));
        }
        EXPECT_EQ(strayFilesBeside(file), std::vector<std::string>{});
        std::filesystem::remove_all(directory);
    }
}

// The defaults are read from their file once: later accesses only look at the file's
// stamp, so even a file near the size limit costs next to nothing per access, after a
// write of this process too. Another writer's change, even one in place to the same size
// right after a read, is seen at the next access.
TEST(UserDefaultsTest, TheFileIsReadOnceAndAgainOnlyWhenAnotherWriterChangesIt) {
    auto directory = makeTemporaryDirectory("defaults");
    const auto file = directory / "UserDefaults.json";
    nlohmann::json large{{"WebContinuousSpellCheckingEnabled", false}, {"History", nlohmann::json::array()}};
    for (int i = 0; i < 14000; ++i) large["History"].push_back({{"layout", "fi"}, {"at", 1765000000 + i}});
    writeSettingsText(file, large.dump());
    ASSERT_GT(std::filesystem::file_size(file), 400u * 1024);
    ASSERT_LT(std::filesystem::file_size(file), 1024u * 1024);
    platform::UserDefaults defaults(file);
    ASSERT_EQ(defaults.boolForKey("WebContinuousSpellCheckingEnabled"), false);

    // The median of many accesses: a file changed within the last clock ticks is read
    // again (its stamp could not tell a change yet), at most for those few ticks.
    auto medianAccessMilliseconds = [&] {
        std::vector<double> times;
        for (int i = 0; i < 60; ++i) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(defaults.boolForKey("WebContinuousSpellCheckingEnabled"), false);
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        return times[times.size() / 2];
    };
    EXPECT_LT(medianAccessMilliseconds(), 1.0);
    defaults.setBool("NSQuitAlwaysKeepsWindows", false);
    EXPECT_LT(medianAccessMilliseconds(), 1.0);
    EXPECT_EQ(platform::UserDefaults(file).boolForKey("NSQuitAlwaysKeepsWindows"), false);

    // Another writer: a new file renamed over it, then changes in place to the same size.
    const auto replacement = directory / "replacement.json";
    writeSettingsText(replacement, R"({"Key": 1})");
    std::filesystem::rename(replacement, file);
    EXPECT_EQ(defaults.valueForKey("Key"), nlohmann::json(1));
    EXPECT_EQ(defaults.valueForKey("History"), std::nullopt);
    for (int value = 2; value <= 4; ++value) {
        writeSettingsText(file, "{\"Key\": " + std::to_string(value) + "}");
        EXPECT_EQ(defaults.valueForKey("Key"), nlohmann::json(value));
    }
    std::filesystem::remove_all(directory);
}

// Another writer that changes the file while a save writes it keeps its change: the
// save is put over the other writer's content instead (a few times at most; then the
// other writer's file stays, with a log line). The change comes in place, to the same
// size, within one tick of the file's times: its stamp may not show it, its bytes do.
TEST(UserDefaultsTest, AnotherWritersChangeWhileTheFileIsSavedIsKept) {
    for (int changes : {1, 4, 1000}) {
        SCOPED_TRACE(std::to_string(changes) + " changes");
        auto directory = makeTemporaryDirectory("defaults");
        const auto file = directory / "UserDefaults.json";
        writeSettingsText(file, R"({"Other": 0, "UsersOwnKey": 1.50})");
        platform::UserDefaults defaults(file);
        ASSERT_EQ(defaults.valueForKey("Other"), nlohmann::json(0));
        int made = 0;
        platform::setSettingsFileCheckHookForTesting([&](const std::filesystem::path&) {
            if (made < changes)
                writeSettingsText(file, "{\"Other\": " + std::to_string(++made % 10) + ", \"UsersOwnKey\": 1.50}");
        });
        platform::LogCapture log;
        defaults.setBool("NSQuitAlwaysKeepsWindows", false);
        defaults.remove("UsersOwnKey");
        platform::setSettingsFileCheckHookForTesting(nullptr);
        std::ifstream in(file);
        const auto values = nlohmann::json::parse(in);
        if (changes < 5) {
            EXPECT_EQ(values, (nlohmann::json{{"NSQuitAlwaysKeepsWindows", false}, {"Other", made % 10}}));
        } else {
            EXPECT_EQ(values, (nlohmann::json{{"Other", made % 10}, {"UsersOwnKey", 1.5}}));
            EXPECT_TRUE(log.contains("[UserDefaults] error: Cannot save the user defaults at " + file.string() +
                                     ": another writer changed it meanwhile (5 tries)"));
        }
        EXPECT_EQ(defaults.valueForKey("Other"), nlohmann::json(made % 10));
        std::filesystem::remove_all(directory);
    }
}

// The kept values are shared by every thread: writers and readers on several threads at
// once each see their own last write, and the file ends up holding all of them.
TEST(UserDefaultsTest, ThreadsShareTheKeptValues) {
    auto directory = makeTemporaryDirectory("defaults");
    const auto file = directory / "UserDefaults.json";
    writeSettingsText(file, validUsersSettingsText());
    platform::UserDefaults defaults(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&defaults, t] {
            const auto key = "Thread" + std::to_string(t);
            for (int i = 0; i < 20; ++i) {
                defaults.setValue(key, i);
                EXPECT_EQ(defaults.valueForKey(key), nlohmann::json(i));
                EXPECT_EQ(defaults.valueForKey("UsersOwnKey"), nlohmann::json(1.5));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    platform::UserDefaults reread(file);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(reread.valueForKey("Thread" + std::to_string(t)), nlohmann::json(19));
    std::filesystem::remove_all(directory);
}

// A file far larger than any settings file is refused at once from its size alone: it is
// not read (neither the time nor the memory of reading it is spent), reads as empty with
// a log line, and stays as it was.
TEST(UserDefaultsTest, AFileFarLargerThanAnySettingsFileIsRefusedWithoutBeingRead) {
    for (const auto& c : hugeSettingsFileCases()) {
        SCOPED_TRACE(c.name);
        auto directory = makeTemporaryDirectory("defaults");
        const auto file = directory / "UserDefaults.json";
        c.place(file);
        const auto before = settingsFileFingerprint(file);
        const auto peakBefore = peakResidentBytes();
        platform::LogCapture log;
        platform::UserDefaults defaults(file);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(defaults.valueForKey("Key"), std::nullopt);
        defaults.setBool("NSQuitAlwaysKeepsWindows", false);
        defaults.remove("Key");
        EXPECT_EQ(defaults.boolForKey("NSQuitAlwaysKeepsWindows"), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        EXPECT_LT(peakResidentBytes() - peakBefore, 32L << 20);
        EXPECT_EQ(settingsFileFingerprint(file), before);
        EXPECT_TRUE(log.contains("[UserDefaults] error: Cannot read the user defaults at " + file.string() + ": " +
                                 c.reason));
        std::filesystem::remove_all(directory);
    }
}

// The file a write leaves is always one a reader takes: written compactly when its
// indented form would be larger than a settings file may be, and not written at all when
// even that would be. The file then keeps what it held, and so do the defaults.
TEST(UserDefaultsTest, EveryFileWrittenStaysWithinTheSizeLimit) {
    auto directory = makeTemporaryDirectory("defaults");
    const auto file = directory / "UserDefaults.json";
    writeSettingsText(file, validUsersSettingsText());
    platform::LogCapture log;
    platform::UserDefaults defaults(file);
    // 400 KB compact, 1.4 MB indented.
    const auto zeros = nlohmann::json(std::vector<int>(200'000, 0));
    defaults.setValue("Zeros", zeros);
    EXPECT_LT(std::filesystem::file_size(file), 1024u * 1024);
    EXPECT_EQ(platform::UserDefaults(file).valueForKey("Zeros"), zeros);

    const auto before = settingsFileFingerprint(file);
    defaults.setValue("Large", std::string(1024 * 1024, 'x'));
    EXPECT_EQ(defaults.valueForKey("Large"), std::nullopt);
    EXPECT_EQ(defaults.valueForKey("UsersOwnKey"), nlohmann::json(1.5));
    EXPECT_EQ(settingsFileFingerprint(file), before);
    EXPECT_TRUE(log.contains("[UserDefaults] error: Cannot save the user defaults at " + file.string() +
                             ": the new content is larger than a settings file may be"));
    std::filesystem::remove_all(directory);
}

// Text that is not UTF-8 (a name from the display, say) never stops a write: its bytes
// are written as U+FFFD, in the indented file and in the compact one alike.
TEST(UserDefaultsTest, TextThatIsNotUtf8IsSavedWithReplacementCharacters) {
    auto directory = makeTemporaryDirectory("defaults");
    const auto file = directory / "UserDefaults.json";
    writeSettingsText(file, validUsersSettingsText());
    platform::UserDefaults defaults(file);
    defaults.setValue("Layout", "b\xff" "d");
    EXPECT_EQ(platform::UserDefaults(file).valueForKey("Layout"), nlohmann::json("b\ufffd" "d"));
    EXPECT_EQ(platform::UserDefaults(file).valueForKey("UsersOwnKey"), nlohmann::json(1.5));
    // 800 KB compact, 1.3 MB indented.
    defaults.setValue("Layouts", std::vector<std::string>(100'000, "b\xff" "d"));
    EXPECT_LT(std::filesystem::file_size(file), 1024u * 1024);
    EXPECT_EQ(platform::UserDefaults(file).valueForKey("Layouts"),
              nlohmann::json(std::vector<std::string>(100'000, "b\ufffd" "d")));
    std::filesystem::remove_all(directory);
}

// A file is used up to the depth any settings file could need and not one level beyond:
// the deepest one that is read is written back whole.
TEST(UserDefaultsTest, AFileIsUsedUpToTheDepthLimitAndNotBeyond) {
    for (const std::size_t levels : {platform::maxSettingsFileDepth, platform::maxSettingsFileDepth + 1}) {
        SCOPED_TRACE(levels);
        auto directory = makeTemporaryDirectory("defaults");
        const auto file = directory / "UserDefaults.json";
        // The file's own object is the first level.
        const auto deep = nestedJsonValue(levels - 1, levels % 2 == 0);
        writeSettingsText(file, "{\"Deep\":" + deep + "}");
        const auto before = settingsFileFingerprint(file);
        platform::LogCapture log;
        platform::UserDefaults defaults(file);
        defaults.setBool("NSQuitAlwaysKeepsWindows", false);
        if (levels <= platform::maxSettingsFileDepth) {
            platform::UserDefaults reread(file);
            EXPECT_EQ(reread.boolForKey("NSQuitAlwaysKeepsWindows"), false);
            EXPECT_EQ(reread.valueForKey("Deep"), nlohmann::json::parse(deep));
        } else {
            EXPECT_EQ(settingsFileFingerprint(file), before);
            EXPECT_TRUE(log.contains("Cannot read the user defaults at " + file.string() +
                                     ": it nests deeper than a settings file may (more than 512 levels)"));
        }
        std::filesystem::remove_all(directory);
    }
}

TEST(UserDefaultsTest, StandardDomainLivesUnderTheConfigDirectory) {
    EXPECT_EQ(platform::UserDefaults::standardFileFor("com.example.App")->filename(), "UserDefaults.json");
    EXPECT_EQ(platform::UserDefaults::standardFileFor("com.example.App")->parent_path().filename(), "com.example.App");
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

// Once the main loop has been removed (the process is ending), work queued from any
// thread is dropped quietly: a worker that finishes then neither stops the process nor
// touches the loop being destroyed, and its work reaches no loop installed later.
TEST(ManualEventLoopTest, WorkQueuedAfterTheMainLoopHasGoneIsDropped) {
    auto loop = std::make_unique<platform::ManualEventLoop>();
    platform::setMainEventLoop(loop.get());
    std::atomic<int> ran = 0;
    std::atomic<bool> removed = false;
    int queuedAfterRemoval = 0;
    std::thread worker([&] {
        // Queues through both calls, across the removal and the loop's end, and on.
        while (queuedAfterRemoval < 100) {
            const bool after = removed;
            platform::dispatchMain([&] { ++ran; });
            platform::runOnMain([&] { ++ran; });
            if (after) ++queuedAfterRemoval;
        }
    });
    ASSERT_TRUE(loop->runUntil([&] { return ran >= 10; }));
    platform::setMainEventLoop(nullptr);
    removed = true;
    loop.reset();
    worker.join();
    // The main thread's own calls are dropped the same way.
    platform::dispatchMain([&] { ++ran; });
    platform::runOnMain([&] { ++ran; });

    const int ranBefore = ran;
    ScopedManualLoop later;
    later.loop().runUntilIdle();
    EXPECT_EQ(ran, ranBefore);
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

// Jobs that block (a connect retried for seconds, a name lookup) hold their threads; a
// job that comes meanwhile gets a thread of its own instead of waiting behind them.
class BlockedJobs {
public:
    ~BlockedJobs() { release(); }
    std::function<void()> job() {
        return [this] {
            std::unique_lock lock(mutex_);
            ++blocked_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        };
    }
    bool waitForBlocked(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return blocked_ >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int blocked_ = 0;
    bool released_ = false;
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(WorkerPoolTest, AJobNeverWaitsBehindJobsThatBlockAndExtraThreadsGoWhenIdle) {
    platform::WorkerPool pool(2, 16, std::chrono::milliseconds(200));
    BlockedJobs blocked;
    for (int i = 0; i < 5; ++i) pool.run(blocked.job());
    ASSERT_TRUE(blocked.waitForBlocked(5)) << "every blocking job runs at once";
    EXPECT_EQ(pool.threadCount(), 5u);

    std::atomic<bool> ran{false};
    pool.run([&] { ran = true; });
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }, std::chrono::seconds(1)));

    blocked.release();
    EXPECT_TRUE(waitUntil([&] { return pool.threadCount() == 2; }, std::chrono::seconds(5)))
        << pool.threadCount() << " threads";
    // The core threads stay and still work.
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) pool.run([&] { ++done; });
    EXPECT_TRUE(waitUntil([&] { return done == 10; }, std::chrono::seconds(1)));
}

TEST(WorkerPoolTest, AtItsMaximumAJobWaitsForAThread) {
    platform::WorkerPool pool(1, 2, std::chrono::seconds(10));
    BlockedJobs blocked;
    pool.run(blocked.job());
    pool.run(blocked.job());
    ASSERT_TRUE(blocked.waitForBlocked(2));
    std::atomic<bool> ran{false};
    pool.run([&] { ran = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(pool.threadCount(), 2u);
    blocked.release();
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }, std::chrono::seconds(1)));
}

// A pool that is never destroyed, as the shared one is not: threads that end on idle
// leave nothing behind for anyone to join (the race detector reports such a thread as a
// leak when the process exits).
TEST(WorkerPoolTest, ThreadsThatEndOnIdleLeaveNothingToJoinInAPoolThatLivesOn) {
    static auto* pool = new platform::WorkerPool(1, 4, std::chrono::milliseconds(50));
    BlockedJobs blocked;
    for (int i = 0; i < 4; ++i) pool->run(blocked.job());
    ASSERT_TRUE(blocked.waitForBlocked(4));
    EXPECT_EQ(pool->threadCount(), 4u);
    blocked.release();
    EXPECT_TRUE(waitUntil([&] { return pool->threadCount() == 1; }, std::chrono::seconds(5)))
        << pool->threadCount() << " threads";
    std::atomic<bool> ran{false};
    pool->run([&] { ran = true; });
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }, std::chrono::seconds(1)));
}

// Nothing this process set for its signals reaches a started process, and a process
// started from a thread that has ended since keeps running: the parent-death signal
// follows the thread that forked, so the launcher forks from a thread that never ends.
TEST(ProcessLauncherTest, AProcessGetsDefaultSignalActionsAnEmptyMaskAndOutlivesTheThreadThatAskedForIt) {
    const auto directory = makeTemporaryDirectory("launcher");
    const auto script = directory / "helper";
    // The shell starts no child of its own (which it would do with every signal blocked
    // around the fork): it becomes sleep, which changes no signal setting. So what the
    // test reads from outside once sleep runs is what the process was started with.
    std::ofstream(script) << "#!/bin/sh\nexec sleep 1000\n";
    std::filesystem::permissions(script, std::filesystem::perms(0755));

    // As the application has them while it handles them itself: ignored, and blocked.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousAction {};
    ::sigaction(SIGPIPE, &ignore, &previousAction);
    std::shared_ptr<platform::LaunchedProcess> process;
    std::thread([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        auto launched = platform::PosixProcessLauncher().launch(script, nullptr);
        if (launched) process = launched.value();
    }).join();
    // The child borrowed this process's memory until its exec: what it set back to the
    // defaults is its own, not this process's.
    struct sigaction afterLaunch {};
    ::sigaction(SIGPIPE, nullptr, &afterLaunch);
    EXPECT_EQ(afterLaunch.sa_handler, SIG_IGN);
    ::sigaction(SIGPIPE, &previousAction, nullptr);
    ASSERT_TRUE(process);

    const auto processDirectory = "/proc/" + std::to_string(process->processIdentifier());
    ASSERT_TRUE(waitUntil(
        [&] {
            std::string name;
            std::getline(std::ifstream(processDirectory + "/comm"), name);
            return name == "sleep";
        },
        std::chrono::seconds(5)));
    std::ifstream in(processDirectory + "/status");
    std::string line;
    std::string signalLines;
    while (std::getline(in, line)) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) signalLines += line + "\n";
    }
    EXPECT_EQ(signalLines, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(process->isRunning()) << "ended with the thread that asked for it";
    process->terminate();
    process->waitUntilExit();
    EXPECT_EQ(process->terminationReason(), platform::TerminationReason::uncaughtSignal);
    EXPECT_EQ(process->terminationStatus(), SIGTERM);
    std::filesystem::remove_all(directory);
}

// A started process gets this process's standard streams and no other descriptor, even
// those that a library opened without close-on-exec (a sound server's shared memory, a
// random device).
TEST(ProcessLauncherTest, AProcessInheritsTheStandardStreamsAndNoOtherDescriptor) {
    const auto directory = makeTemporaryDirectory("launcher");
    const auto script = directory / "helper";
    // The listing's own directory descriptor is the only one it adds.
    std::ofstream(script) << "#!/bin/sh\n(exec ls -l /proc/self/fd) > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.fds\"\n";
    std::filesystem::permissions(script, std::filesystem::perms(0755));

    const int sharedMemory = ::memfd_create("pulseaudio", 0);
    const int random = ::open("/dev/urandom", O_RDONLY);
    // High as well as low numbers: whatever range the libraries' descriptors lie in.
    const int high = ::fcntl(random, F_DUPFD, 900);
    ASSERT_GE(sharedMemory, 3);
    ASSERT_GE(random, 3);
    ASSERT_GE(high, 900);
    auto launched = platform::PosixProcessLauncher().launch(script, nullptr);
    for (int descriptor : {sharedMemory, random, high}) ::close(descriptor);
    ASSERT_TRUE(launched);
    launched.value()->waitUntilExit();

    const auto listing = script.string() + ".fds";
    ASSERT_TRUE(std::filesystem::exists(listing));
    std::ifstream in(listing);
    std::map<int, std::string> descriptors;
    for (std::string line; std::getline(in, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const auto number = line.rfind(' ', arrow - 1);
        descriptors[std::stoi(line.substr(number + 1, arrow - number - 1))] = line.substr(arrow + 4);
    }
    // Standard output is the listing's file; input and error are this process's.
    EXPECT_TRUE(descriptors[1].ends_with("helper.tmp")) << descriptors[1];
    std::vector<std::string> above;
    for (const auto& [number, target] : descriptors)
        if (number > 2) above.push_back(target);
    ASSERT_EQ(above.size(), 1u) << testing::PrintToString(descriptors);
    EXPECT_TRUE(above[0].ends_with("/fd")) << above[0];
    for (const auto& [number, target] : descriptors) {
        EXPECT_EQ(target.find("memfd:"), std::string::npos) << number;
        EXPECT_EQ(target.find("urandom"), std::string::npos) << number;
    }
    std::filesystem::remove_all(directory);
}

// A socket whose buffer is full is waited for on the event thread: the wait runs once,
// when the peer has read.
TEST(PosixLocalSocketsTest, AFullSocketIsWaitedForUntilItIsWritableAgain) {
    const auto directory = makeTemporaryDirectory("sockets");
    const std::string path = (directory / "listener.sock").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    platform::PosixLocalSockets sockets;
    int error = -1;
    auto socket = sockets.makeStreamSocket(error);
    ASSERT_TRUE(socket);
    ASSERT_EQ(socket->connect(path), 0);
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Fills the buffer: a non-blocking write then takes nothing more.
    const std::vector<std::uint8_t> chunk(65536, 'x');
    std::int64_t result = 0;
    while ((result = socket->write(chunk.data(), chunk.size())) > 0) {
    }
    ASSERT_EQ(result, -EAGAIN);

    std::atomic<int> calls = 0;
    socket->whenWritable([&calls] { ++calls; });
    std::vector<std::uint8_t> buffer(1 << 20);
    // Reads all that was written.
    while (true) {
        pollfd readable{peer, POLLIN, 0};
        if (::poll(&readable, 1, 200) <= 0) break;
        if (::read(peer, buffer.data(), buffer.size()) <= 0) break;
    }
    EXPECT_TRUE(waitUntil([&] { return calls != 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(calls, 1);
    EXPECT_GT(socket->write(chunk.data(), chunk.size()), 0);
    for (int descriptor : {peer, listener}) ::close(descriptor);
    std::filesystem::remove_all(directory);
}

// What keeps a file from running is the launch's error, with the errno the child got
// from exec.
TEST(ProcessLauncherTest, AFileThatCannotBeExecutedIsTheLaunchsErrorWithExecsErrno) {
    const auto directory = makeTemporaryDirectory("launcher");
    const auto notExecutable = directory / "helper";
    std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(notExecutable, std::filesystem::perms(0644));
    const struct {
        std::filesystem::path path;
        int errorNumber;
    } cases[] = {{notExecutable, EACCES}, {directory / "missing", ENOENT}};
    for (const auto& row : cases) {
        auto launched = platform::PosixProcessLauncher().launch(row.path, nullptr);
        ASSERT_FALSE(launched) << row.path;
        EXPECT_EQ(launched.error().domain, "NSPOSIXErrorDomain") << row.path;
        EXPECT_EQ(launched.error().code, row.errorNumber) << row.path;
    }
    std::filesystem::remove_all(directory);
}

TEST(ContentProcessRecoveryTest, ReloadsUpToTheLimitInARowAndCountsAfreshOnceAPageHasStayedUp) {
    using platform::ContentProcessRecovery;
    using namespace std::chrono_literals;
    ContentProcessRecovery recovery;
    auto now = ContentProcessRecovery::Clock::time_point{} + 1h;
    recovery.loadFinished(now);

    // Each reload finishes, and the process ends again a few seconds later.
    for (int end = 1; end <= ContentProcessRecovery::maximumReloadsInARow; ++end) {
        now += 5s;
        EXPECT_TRUE(recovery.shouldReloadAfterProcessEnd(now)) << end;
        now += 1s;
        recovery.loadFinished(now);
    }
    now += 5s;
    EXPECT_FALSE(recovery.shouldReloadAfterProcessEnd(now));
    EXPECT_FALSE(recovery.shouldReloadAfterProcessEnd(now + 1h)) << "no load finished in between";

    // A page that finished loading and stayed up for 30 s starts the count afresh.
    now += 2h;
    recovery.loadFinished(now);
    now += ContentProcessRecovery::stableAfter;
    EXPECT_TRUE(recovery.shouldReloadAfterProcessEnd(now));
    EXPECT_EQ(recovery.endsInARow(), 1);
    // Only the first finish after an end counts: later ones do not restart the 30 s.
    recovery.loadFinished(now + 1s);
    recovery.loadFinished(now + 29s);
    EXPECT_TRUE(recovery.shouldReloadAfterProcessEnd(now + 31s));
    EXPECT_EQ(recovery.endsInARow(), 1);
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
