#include "ApplicationTestSupport.h"
#include "ChildProcess.h"
#include "TestXDisplay.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The "layout:" line of setxkbmap -query on the display.
std::string queriedLayout(const std::string& display) {
    std::string output;
    if (FILE* pipe = ::popen(("DISPLAY=" + display + " setxkbmap -query 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        ::pclose(pipe);
    }
    auto at = output.find("layout:");
    if (at == std::string::npos) return {};
    auto value = output.substr(at + 7, output.find('\n', at) - at - 7);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

TEST(KeyboardApplicationTest, TheKeyboardIsFinnishWhileTheApplicationRunsAndTheUsersAgainAfterwards) {
    // Removed last, after the application and the X server have stopped.
    const ScopedWorkDirectory workDirectory("keyboard-application");
    const auto& work = workDirectory.path();
    TestXDisplay display(work);
    ASSERT_TRUE(display.isReady());
    ASSERT_EQ(std::system(("DISPLAY=" + display.name() + " setxkbmap se").c_str()), 0);
    ASSERT_EQ(queriedLayout(display.name()), "se");

    const auto options = applicationOptions(work, display.name());
    ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, options);

    ASSERT_TRUE(waitFor([&] { return queriedLayout(display.name()) == "fi"; }, generousLimit(20s)))
        << contents(work / "stderr.txt");
    const auto preferences = work / "config" / "com.ombrix.OmbrixCandidate" / "Preferences";
    EXPECT_TRUE(std::filesystem::exists(preferences / "com.apple.HIToolbox.json"));
    // Changed by the user while the exam runs: the application puts Finnish back.
    ASSERT_EQ(std::system(("DISPLAY=" + display.name() + " setxkbmap de").c_str()), 0);
    EXPECT_TRUE(waitFor([&] { return queriedLayout(display.name()) == "fi"; }, 20s));
    EXPECT_TRUE(application.isRunning());

    application.signal(SIGTERM);
    const auto status = application.waitForExit(15s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(queriedLayout(display.name()), "se");
    // The preference files did not exist before: none is left.
    std::size_t files = 0;
    if (std::filesystem::exists(preferences))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(preferences))
            files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(contents(work / "stderr.txt").find("[keyboard]"), std::string::npos) << contents(work / "stderr.txt");
}

}  // namespace
