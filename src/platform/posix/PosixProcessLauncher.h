#pragma once

#include "platform/core/Processes.h"

namespace platform {

// Starts executables with posix_spawn. Each process has a waiter thread of its own that
// blocks until the process exits, reaps it and then runs its termination handler.
class PosixProcessLauncher final : public ProcessLauncher {
public:
    bool fileExists(const std::filesystem::path& path) const override;
    Result<std::shared_ptr<LaunchedProcess>> launch(const std::filesystem::path& executable,
                                                    TerminationHandler onExit) override;
};

}  // namespace platform
