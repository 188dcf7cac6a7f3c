#pragma once

#include "ChildProcess.h"
#include "support/WaitFor.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the tests that run the real application binary share: waiting on conditions,
// reading what it wrote, finding its child processes and typing into its display.

// The whole text of a file; empty when it cannot be read.
std::string contents(const std::filesystem::path& file);

// The live (not yet exited) child of the parent whose command name is the given one.
std::optional<pid_t> liveChildNamed(pid_t parent, const std::string& name);

// Whether no process of that id runs any more (a zombie no one has reaped yet counts as gone).
bool isGone(pid_t pid);

// A temporary directory of the test's, removed with everything in it when the object goes
// (declared first, it goes last: after the application and the X server have stopped).
class ScopedWorkDirectory {
public:
    explicit ScopedWorkDirectory(const std::string& prefix);
    ~ScopedWorkDirectory();
    ScopedWorkDirectory(const ScopedWorkDirectory&) = delete;
    ScopedWorkDirectory& operator=(const ScopedWorkDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// How the tests start the application binary on a display: home, configuration and
// runtime directories inside the work directory, GDK on X11, no accessibility bus, no
// desktop settings; standard output and error into stdout.txt and stderr.txt there.
ChildProcess::Options applicationOptions(const std::filesystem::path& work, const std::string& display);

// Waits up to `limit` for the application to end and checks that it ended by itself with
// status 0; a failure names the signal that ended it and shows its standard error.
void expectCleanExit(ChildProcess& application, const std::filesystem::path& stderrFile,
                     std::chrono::milliseconds limit);

// Runs xdotool with the arguments on the display and waits for it (at most 10 s).
void xdotool(const std::string& display, std::vector<std::string> arguments);
