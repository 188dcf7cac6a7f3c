// The application binary under an X server of the test's own, supervising the stand-in
// monitoring helper of its bundle: started at launch, started again when killed, and
// stopped with the application, however the application ends.
#include "ApplicationTestSupport.h"
#include "ChildProcess.h"
#include "TestXDisplay.h"

#include "support/TestEnvironment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The application's helper that follows the one that went, once it runs (within 10 s).
std::optional<pid_t> helperAfter(pid_t application, pid_t gone) {
    std::optional<pid_t> next;
    if (!waitFor([&] { return (next = liveChildNamed(application, "OmbrixLoader")) && *next != gone; }, 10s)) return {};
    return next;
}

TEST(MonitoringHelperEndToEndTest, TheHelperRunsFromLaunchIsRestartedWhenKilledAndStopsWithTheApplication) {
    // Removed last, after the application and the X server have stopped.
    const ScopedWorkDirectory workDirectory("monitoring-application");
    const auto& work = workDirectory.path();
    TestXDisplay display(work);
    ASSERT_TRUE(display.isReady());

    const auto options = applicationOptions(work, display.name());
    ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, options);

    std::optional<pid_t> helper;
    ASSERT_TRUE(waitFor([&] { return (helper = liveChildNamed(application.pid(), "OmbrixLoader")).has_value(); },
                        generousLimit(20s)))
        << contents(work / "stderr.txt");
    ASSERT_TRUE(waitFor([&] { return contents(work / "stderr.txt").find("OmbrixLoader: listening on") != std::string::npos; },
                        10s));
    EXPECT_NE(contents(work / "stderr.txt").find("OmbrixLoader spawned, PID=" + std::to_string(*helper)),
              std::string::npos);

    // Killed from outside: a new helper follows about two seconds later.
    ::kill(*helper, SIGKILL);
    const std::optional<pid_t> respawned = helperAfter(application.pid(), *helper);
    ASSERT_TRUE(respawned) << contents(work / "stderr.txt");
    EXPECT_NE(contents(work / "stderr.txt")
                  .find("OmbrixLoader exited unexpectedly, status=9 reason=uncaughtSignal; respawning in 2s"),
              std::string::npos);
    // The new helper is listening (and so handles SIGTERM) before the application is stopped.
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string log = contents(work / "stderr.txt");
            const auto first = log.find("OmbrixLoader: listening on");
            return first != std::string::npos && log.find("OmbrixLoader: listening on", first + 1) != std::string::npos;
        },
        10s));

    application.signal(SIGTERM);
    expectCleanExit(application, work / "stderr.txt", 15s);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(isGone(*respawned)) << "the helper outlived the application";
    const std::string log = contents(work / "stderr.txt");
    EXPECT_NE(log.find("sent SIGTERM to OmbrixLoader, waiting for exit"), std::string::npos) << log;
    EXPECT_NE(log.find("loader exited cleanly"), std::string::npos) << log;
    EXPECT_NE(log.find("OmbrixLoader: stopped"), std::string::npos) << log;
}

// The number of times the text occurs in the application's standard error.
std::size_t occurrences(const std::filesystem::path& file, const std::string& text) {
    const std::string log = contents(file);
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

// The environment a process was started with, one "NAME=value" entry each, in order.
std::vector<std::string> startEnvironmentOf(pid_t pid) {
    const std::string block = contents("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> entries;
    for (std::size_t at = 0; at < block.size();) {
        const auto end = block.find('\0', at);
        entries.push_back(block.substr(at, end - at));
        at = end == std::string::npos ? block.size() : end + 1;
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The helper is started with the environment the application was started with: not with
// what the application adds to its own for the processes WebKit starts (the bundle's GIO
// modules), whether or not the user named modules of their own.
TEST(MonitoringHelperEndToEndTest, TheHelperGetsTheEnvironmentTheApplicationWasStartedWith) {
    const std::optional<std::string> cases[] = {std::nullopt, "/opt/gio-modules-of-the-user"};
    for (const auto& modules : cases) {
        SCOPED_TRACE(modules.value_or("no modules named"));
        const ScopedWorkDirectory workDirectory("monitoring-environment");
        const auto& work = workDirectory.path();
        TestXDisplay display(work);
        ASSERT_TRUE(display.isReady());
        auto options = applicationOptions(work, display.name());
        if (modules) {
            options.environment["GIO_EXTRA_MODULES"] = *modules;
        } else {
            options.unsetEnvironment.push_back("GIO_EXTRA_MODULES");
        }
        ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, options);
        std::optional<pid_t> helper;
        ASSERT_TRUE(waitFor([&] { return (helper = liveChildNamed(application.pid(), "OmbrixLoader")).has_value(); },
                            generousLimit(20s)))
            << contents(work / "stderr.txt");
        // What WebKit's processes get: the bundle's modules after the user's.
        const std::optional<pid_t> web = [&] {
            std::optional<pid_t> found;
            waitFor([&] { return (found = liveChildNamed(application.pid(), "WebKitWebProces")).has_value(); },
                    generousLimit(20s));
            return found;
        }();
        ASSERT_TRUE(web);
        const auto webEnvironment = startEnvironmentOf(*web);
        const std::string bundleModules = "/Contents/Frameworks/gio-modules";
        EXPECT_TRUE(std::any_of(webEnvironment.begin(), webEnvironment.end(), [&](const std::string& entry) {
            return entry.starts_with("GIO_EXTRA_MODULES=" + (modules ? *modules + ":" : std::string())) &&
                   entry.ends_with(bundleModules);
        }));

        const auto helperEnvironment = startEnvironmentOf(*helper);
        const auto applicationEnvironment = startEnvironmentOf(application.pid());
        ASSERT_FALSE(applicationEnvironment.empty());
        std::vector<std::string> differences;
        std::set_symmetric_difference(helperEnvironment.begin(), helperEnvironment.end(),
                                      applicationEnvironment.begin(), applicationEnvironment.end(),
                                      std::back_inserter(differences));
        EXPECT_THAT(differences, testing::IsEmpty());
        application.signal(SIGTERM);
        ASSERT_TRUE(application.waitForExit(15s).has_value());
    }
}

// Ctrl-C in the terminal the application runs in: the terminal signals the application's
// process group. The application ends cleanly, stopping the helper itself; the helper is
// not signalled by the terminal, so its end is no unexpected exit and nothing restarts it.
TEST(MonitoringHelperEndToEndTest, CtrlCInTheTerminalEndsTheApplicationCleanlyAndTheHelperWithIt) {
    const ScopedWorkDirectory workDirectory("monitoring-ctrl-c");
    const auto& work = workDirectory.path();
    TestXDisplay display(work);
    ASSERT_TRUE(display.isReady());
    auto options = applicationOptions(work, display.name());
    options.ownProcessGroup = true;
    ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, options);
    const auto stderrFile = work / "stderr.txt";

    std::optional<pid_t> helper;
    ASSERT_TRUE(waitFor([&] { return (helper = liveChildNamed(application.pid(), "OmbrixLoader")).has_value(); },
                        generousLimit(20s)))
        << contents(stderrFile);
    ASSERT_TRUE(waitFor([&] { return contents(stderrFile).find("OmbrixLoader: listening on") != std::string::npos; },
                        10s));

    ASSERT_EQ(::kill(-application.pid(), SIGINT), 0);
    expectCleanExit(application, work / "stderr.txt", 15s);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(isGone(*helper)) << "the helper outlived the application";
    const std::string log = contents(stderrFile);
    EXPECT_EQ(log.find("exited unexpectedly"), std::string::npos) << log;
    EXPECT_EQ(occurrences(stderrFile, "OmbrixLoader spawned"), 1u) << log;
    // Still running when the clean-up came to stop it: the application's SIGTERM ended it.
    EXPECT_NE(log.find("sent SIGTERM to OmbrixLoader, waiting for exit"), std::string::npos) << log;
    EXPECT_NE(log.find("loader exited cleanly"), std::string::npos) << log;
}

// SIGKILL leaves the application no clean-up: the system tells the helper (whether the
// one started at launch or one started again later) that its application is gone.
TEST(MonitoringHelperEndToEndTest, TheHelperEndsWithinASecondOfTheApplicationsSigkill) {
    const ScopedWorkDirectory workDirectory("monitoring-sigkill");
    const auto& work = workDirectory.path();
    TestXDisplay display(work);
    ASSERT_TRUE(display.isReady());
    ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, applicationOptions(work, display.name()));
    const auto stderrFile = work / "stderr.txt";

    std::optional<pid_t> helper;
    ASSERT_TRUE(waitFor([&] { return (helper = liveChildNamed(application.pid(), "OmbrixLoader")).has_value(); },
                        generousLimit(20s)))
        << contents(stderrFile);
    ASSERT_TRUE(waitFor([&] { return occurrences(stderrFile, "OmbrixLoader: listening on") == 1; }, 10s));
    // The helper started again after an exit is started from another thread than the first.
    ::kill(*helper, SIGKILL);
    const std::optional<pid_t> respawned = helperAfter(application.pid(), *helper);
    ASSERT_TRUE(respawned) << contents(stderrFile);
    ASSERT_TRUE(waitFor([&] { return occurrences(stderrFile, "OmbrixLoader: listening on") == 2; }, 10s));

    application.signal(SIGKILL);
    ASSERT_TRUE(application.waitForExit(5s).has_value());
    EXPECT_TRUE(waitFor([&] { return isGone(*respawned); }, 1s)) << "the helper outlived the application";
    // It was told to stop (SIGTERM), so it stopped as it does at the application's clean-up.
    EXPECT_TRUE(waitFor([&] { return occurrences(stderrFile, "OmbrixLoader: stopped") == 1; }, 1s))
        << contents(stderrFile);
}

// A bundle of the test's own: the build's bundle, its helper replaced by the script.
std::filesystem::path bundleWithHelper(const std::filesystem::path& work, const std::string& helperScript) {
    const std::filesystem::path built = std::filesystem::path(OMBRIX_CANDIDATE_EXECUTABLE).parent_path().parent_path().parent_path();
    const auto bundle = work / "OmbrixCandidate.app";
    std::error_code linked;
    std::filesystem::copy(built, bundle,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::create_hard_links,
                          linked);
    if (linked) {
        std::filesystem::remove_all(bundle);
        std::filesystem::copy(built, bundle, std::filesystem::copy_options::recursive);
    }
    const auto helper = bundle / "Contents" / "Helpers" / "OmbrixLoader";
    std::filesystem::remove(helper);
    std::ofstream(helper) << helperScript;
    std::filesystem::permissions(helper, std::filesystem::perms(0755));
    return bundle / "Contents" / "MacOS" / "OmbrixCandidate";
}

// The clean-up's stop is as it was: SIGTERM, three seconds, then SIGKILL for a helper
// that ignores SIGTERM; the application still exits 0.
TEST(MonitoringHelperEndToEndTest, AHelperThatIgnoresSigtermIsKilledThreeSecondsIntoTheApplicationsExit) {
    const ScopedWorkDirectory workDirectory("monitoring-ignores-sigterm");
    const auto& work = workDirectory.path();
    TestXDisplay display(work);
    ASSERT_TRUE(display.isReady());
    const auto executable =
        bundleWithHelper(work, "#!/bin/sh\ntrap '' TERM\necho 'helper: ready' >&2\nwhile :; do sleep 0.05; done\n");
    ChildProcess application({executable.string()}, applicationOptions(work, display.name()));
    const auto stderrFile = work / "stderr.txt";

    std::optional<pid_t> helper;
    ASSERT_TRUE(waitFor([&] { return (helper = liveChildNamed(application.pid(), "OmbrixLoader")).has_value(); },
                        generousLimit(20s)))
        << contents(stderrFile);
    // Should the test end early, the helper goes too: it would outlive even a SIGKILL of
    // the application, as it ignores the signal the system sends then.
    struct StopHelper {
        pid_t pid;
        ~StopHelper() {
            if (!isGone(pid)) ::kill(pid, SIGKILL);
        }
    } stopHelper{*helper};
    ASSERT_TRUE(waitFor([&] { return occurrences(stderrFile, "helper: ready") == 1; }, 10s));
    ASSERT_TRUE(waitFor([&] { return occurrences(stderrFile, "OmbrixLoader spawned") == 1; }, 10s));

    const auto stoppedAt = std::chrono::steady_clock::now();
    application.signal(SIGTERM);
    const auto status = application.waitForExit(15s);
    const auto took = std::chrono::steady_clock::now() - stoppedAt;
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_GE(took, 3s);
    // The 3 s are the promise; the rest of the exit is the machine's (slower instrumented).
    EXPECT_LT(took, generousLimit(8s));
    EXPECT_TRUE(isGone(*helper));
    const std::string log = contents(stderrFile);
    EXPECT_NE(log.find("sent SIGTERM to OmbrixLoader, waiting for exit"), std::string::npos) << log;
    EXPECT_NE(log.find("loader did not exit on SIGTERM; sent SIGKILL"), std::string::npos) << log;
}

}  // namespace
