#pragma once

#include "platform/core/Result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace platform {

enum class TerminationReason { exit, uncaughtSignal };

// A child process that a launcher started. Whether it runs, and how it ended, come from
// a waiter of the launcher's own, never from the main loop. Safe from any thread.
class LaunchedProcess {
public:
    virtual ~LaunchedProcess() = default;
    virtual std::int64_t processIdentifier() const = 0;
    // True until the process has exited and been reaped.
    virtual bool isRunning() const = 0;
    // The exit code, or the number of the signal that ended it; 0 while it runs.
    virtual int terminationStatus() const = 0;
    virtual TerminationReason terminationReason() const = 0;
    // SIGTERM. Signals go only to a process not yet reaped, so never to a reused id.
    virtual void terminate() = 0;
    // SIGKILL.
    virtual void kill() = 0;
    // Returns once the process has exited.
    virtual void waitUntilExit() = 0;
};

// Called once per launched process, on a thread of the launcher's own, after the
// process has exited; it receives the very object that launch returned.
using TerminationHandler = std::function<void(const std::shared_ptr<LaunchedProcess>& process)>;

// Starts executables by path.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    virtual bool fileExists(const std::filesystem::path& path) const = 0;
    // Starts the executable with no arguments, the environment this process was started
    // with (see recordStartEnvironment), this process's standard streams and working
    // directory, no other descriptor of this process, and default signal actions and an
    // empty signal mask whatever this process set. It runs in a process group of its own,
    // so that signals a terminal sends to this process's group (Ctrl-C, Ctrl-\, Ctrl-Z)
    // do not reach it. The process does not outlive this one: it gets SIGTERM when this
    // process ends, however it ends.
    virtual Result<std::shared_ptr<LaunchedProcess>> launch(const std::filesystem::path& executable,
                                                            TerminationHandler onExit) = 0;
};

// Keeps this process's environment as it is now as the one that launched processes get,
// whatever this process adds to its own later. The first call counts; call it first in
// main, before the process changes its environment and before any thread exists. Without
// it they get the environment the process has at the launch.
void recordStartEnvironment();
// The recorded environment ("NAME=value" entries, ending with a null pointer), or null
// when none was recorded. It never changes once recorded and lives as long as the process.
char* const* startEnvironment();

// Installs the process-wide launcher; nothing restores the C library's.
void setProcessLauncher(ProcessLauncher* launcher);
ProcessLauncher& processLauncher();

}  // namespace platform
