// The application binary under an X server of the test's own, supervising the stand-in
// monitoring helper of its bundle: started at launch, started again when killed, and
// stopped with the application.
#include "ApplicationTestSupport.h"
#include "ChildProcess.h"
#include "TestXDisplay.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(MonitoringHelperEndToEndTest, TheHelperRunsFromLaunchIsRestartedWhenKilledAndStopsWithTheApplication) {
    // Removed last, after the application and the X server have stopped.
    const ScopedWorkDirectory workDirectory("monitoring-application");
    const auto& work = workDirectory.path();
    TestXDisplay display(work);
    ASSERT_TRUE(display.isReady());

    const auto options = applicationOptions(work, display.name());
    ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, options);

    std::optional<pid_t> helper;
    ASSERT_TRUE(waitFor([&] { return (helper = liveChildNamed(application.pid(), "OmbrixLoader")).has_value(); }, 20s))
        << contents(work / "stderr.txt");
    ASSERT_TRUE(waitFor([&] { return contents(work / "stderr.txt").find("OmbrixLoader: listening on") != std::string::npos; },
                        10s));
    EXPECT_NE(contents(work / "stderr.txt").find("OmbrixLoader spawned, PID=" + std::to_string(*helper)),
              std::string::npos);

    // Killed from outside: a new helper follows about two seconds later.
    ::kill(*helper, SIGKILL);
    std::optional<pid_t> respawned;
    ASSERT_TRUE(waitFor(
        [&] {
            respawned = liveChildNamed(application.pid(), "OmbrixLoader");
            return respawned && *respawned != *helper;
        },
        10s))
        << contents(work / "stderr.txt");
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
    const auto status = application.waitForExit(15s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(isGone(*respawned)) << "the helper outlived the application";
    const std::string log = contents(work / "stderr.txt");
    EXPECT_NE(log.find("sent SIGTERM to OmbrixLoader, waiting for exit"), std::string::npos) << log;
    EXPECT_NE(log.find("loader exited cleanly"), std::string::npos) << log;
    EXPECT_NE(log.find("OmbrixLoader: stopped"), std::string::npos) << log;
}

}  // namespace
