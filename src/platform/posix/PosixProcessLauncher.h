#pragma once

#include "platform/core/Processes.h"

namespace platform {

// Starts executables with fork and exec, from one thread kept for that, each in a process
// group of its own and with the environment recorded at start. A started process gets
// SIGTERM when this process ends, however it ends (a parent-death signal, which
// posix_spawn cannot set). Each process has a waiter thread of its own that blocks until
// the process exits, reaps it and then runs its termination handler.
class PosixProcessLauncher final : public ProcessLauncher {
public:
    bool fileExists(const std::filesystem::path& path) const override;
    Result<std::shared_ptr<LaunchedProcess>> launch(const std::filesystem::path& executable,
                                                    TerminationHandler onExit) override;
};

}  // namespace platform
