// The end of the web process that runs the page: the kiosk loads the page again rather
// than staying blank, within a small limit on ends in a row.
#include "WebViewHarness.h"

#include "platform/core/ContentProcessRecovery.h"
#include "platform/core/Log.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

using WebProcessEndToEndTest = WebViewHarness;
using namespace std::chrono_literals;

// Ends the page's web process as a failed assertion would. (A SIGSEGV sent from outside
// does not: JavaScriptCore's fault handler takes it, finds no fault and goes on.)
bool crashTheWebProcess() {
    const auto processes = webProcesses();
    for (pid_t pid : processes) ::kill(pid, SIGABRT);
    return !processes.empty();
}

TEST_F(WebProcessEndToEndTest, ThePageIsLoadedAgainAfterItsProcessEndsUntilItHasEndedTooOftenInARow) {
    server.page("/exam.html", "<!DOCTYPE html><title>exam</title><body>exam</body>");
    platform::LogCapture log;
    open();
    load(server.url("/exam.html"));

    for (int end = 1; end <= platform::ContentProcessRecovery::maximumReloadsInARow; ++end) {
        evaluate("window.marker = 'before the crash'");
        const int finished = loadsFinished();
        const int requests = server.requestCount("/exam.html");
        ASSERT_TRUE(crashTheWebProcess());
        ASSERT_TRUE(waitFor([&] { return loadsFinished() > finished; }, 20s))
            << "end " << end << "; " << testing::PrintToString(log.lines());
        EXPECT_EQ(lastFinishedUri(), server.url("/exam.html"));
        EXPECT_EQ(evaluate("return typeof window.marker"), "\"undefined\"") << "a new document";
        EXPECT_GT(server.requestCount("/exam.html"), requests);
        const auto lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "com.ombrix.OmbrixCandidate [WebView] error: web content process crashed; reloading the page"),
                  end);
    }

    // One end more in a row: the view is left as it is, and says so.
    const int started = loadsStarted();
    ASSERT_TRUE(crashTheWebProcess());
    ASSERT_TRUE(waitFor([&] { return log.contains("not reloading"); }));
    settle(1000ms);
    EXPECT_EQ(loadsStarted(), started);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "com.ombrix.OmbrixCandidate [WebView] error: web content process crashed; not reloading after 4 "
                        "ends in a row"),
              lines.end());
}

}  // namespace
