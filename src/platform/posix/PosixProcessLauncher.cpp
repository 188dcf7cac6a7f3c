#include "platform/posix/PosixProcessLauncher.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

class PosixProcess final : public LaunchedProcess {
public:
    explicit PosixProcess(pid_t pid) : pid_(pid) {}

    std::int64_t processIdentifier() const override { return pid_; }

    bool isRunning() const override {
        std::lock_guard lock(mutex_);
        return !reaped_;
    }

    int terminationStatus() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }

    TerminationReason terminationReason() const override {
        std::lock_guard lock(mutex_);
        return reason_;
    }

    void terminate() override { sendSignal(SIGTERM); }
    void kill() override { sendSignal(SIGKILL); }

    void waitUntilExit() override {
        std::unique_lock lock(mutex_);
        exited_.wait(lock, [this] { return reaped_; });
    }

    // Blocks until the process has exited, then reaps it under the lock, so that a
    // signal is never sent to an id the system may already have given to another process.
    void waitAndReap() {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        std::lock_guard lock(mutex_);
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(pid_, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped == pid_) {
            if (WIFSIGNALED(status)) {
                reason_ = TerminationReason::uncaughtSignal;
                status_ = WTERMSIG(status);
            } else {
                reason_ = TerminationReason::exit;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
            }
        }
        // Reaped by someone else (ECHILD): gone, with nothing known of how it ended.
        reaped_ = true;
        exited_.notify_all();
    }

private:
    void sendSignal(int signal) {
        std::lock_guard lock(mutex_);
        if (!reaped_) ::kill(pid_, signal);
    }

    const pid_t pid_;
    mutable std::mutex mutex_;
    std::condition_variable exited_;
    bool reaped_ = false;
    int status_ = 0;
    TerminationReason reason_ = TerminationReason::exit;
};

// Undoes what this process set for itself: signals it ignores or blocks (the
// termination signals while the application handles them) would otherwise stay so in
// the child.
class SpawnAttributes {
public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attributes_);
        sigset_t all;
        sigemptyset(&all);
        for (int signal = 1; signal < NSIG; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP) sigaddset(&all, signal);
        }
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigdefault(&attributes_, &all);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace

bool PosixProcessLauncher::fileExists(const std::filesystem::path& path) const {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

Result<std::shared_ptr<LaunchedProcess>> PosixProcessLauncher::launch(const std::filesystem::path& executable,
                                                                      TerminationHandler onExit) {
    const std::string path = executable.string();
    char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
    SpawnAttributes attributes;
    pid_t pid = -1;
    const int failure = ::posix_spawn(&pid, path.c_str(), nullptr, attributes.get(), arguments, environ);
    if (failure != 0) {
        return Error("NSPOSIXErrorDomain", failure, std::generic_category().message(failure));
    }
    auto process = std::make_shared<PosixProcess>(pid);
    std::thread([process, onExit = std::move(onExit)] {
        process->waitAndReap();
        if (onExit) onExit(process);
    }).detach();
    return std::shared_ptr<LaunchedProcess>(process);
}

}  // namespace platform
