/*
 * Helpers for tests that run the application binary as a child process: reading a file whole,
 * scanning /proc to find a live child by command name or to see that a process has ended, a
 * self-removing work directory, the child's environment, running xdotool, and checking for a clean
 * exit. Both /proc helpers parse a stat line from its last ')', because the command name in
 * parentheses may contain spaces or parentheses; the fields after it start with the state and the
 * parent id.
 */
#include "ApplicationTestSupport.h"

#include "support/TestEnvironment.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<pid_t> liveChildNamed(pid_t parent, const std::string& name) {
    std::error_code error;
    // If /proc cannot be listed, the loop runs zero times and the result is nullopt; a process
    // that vanished mid-scan reads as empty and is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string stat = contents(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // close + 2 skips ") ". For "4321 (sleep) S 1000 ..." the state is S, the parent 1000, the
        // name sleep and the result 4321.
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parentOfEntry = 0;
        rest >> state >> parentOfEntry;
        if (parentOfEntry == parent && state != 'Z' && stat.substr(open + 1, close - open - 1) == name) {
            return static_cast<pid_t>(std::stoi(stat.substr(0, open)));
        }
    }
    return std::nullopt;
}

bool isGone(pid_t pid) {
    // Signal 0 only checks whether the process exists; ESRCH means it does not, while a permission
    // error still counts as existing.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // Ended, but not yet reaped by whoever it was handed to once its parent went.
    const std::string stat = contents("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    // The bounds check makes an empty or cut-off stat line count as not gone.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

ScopedWorkDirectory::ScopedWorkDirectory(const std::string& prefix) : path_(makeTemporaryDirectory(prefix)) {}

ScopedWorkDirectory::~ScopedWorkDirectory() {
    std::error_code ignored;
    // The error_code overload keeps a missing or partly removed directory from throwing in the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

ChildProcess::Options applicationOptions(const std::filesystem::path& work, const std::string& display) {
    ChildProcess::Options options;
    options.environment = {{"DISPLAY", display},
                           {"HOME", work.string()},
                           {"XDG_CONFIG_HOME", (work / "config").string()},
                           {"XDG_RUNTIME_DIR", work.string()},
                           {"GDK_BACKEND", "x11"},
                           {"NO_AT_BRIDGE", "1"},
                           {"GSETTINGS_BACKEND", "memory"}};
    options.unsetEnvironment = {"WAYLAND_DISPLAY"};
    options.standardOutput = work / "stdout.txt";
    options.standardError = work / "stderr.txt";
    return options;
}

void xdotool(const std::string& display, std::vector<std::string> arguments) {
    ChildProcess::Options options;
    options.environment = {{"DISPLAY", display}};
    arguments.insert(arguments.begin(), "xdotool");
    ChildProcess(arguments, options).waitForExit(10s);
}

void expectCleanExit(ChildProcess& application, const std::filesystem::path& stderrFile,
                     std::chrono::milliseconds limit) {
    const auto status = application.waitForExit(limit);
    ASSERT_TRUE(status.has_value()) << "still running";
    // A failed ASSERT returns from this helper only; the caller goes on unless it checks for a
    // fatal failure.
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                    << contents(stderrFile);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << contents(stderrFile);
}
