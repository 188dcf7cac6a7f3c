#include "platform/posix/PosixProcessLauncher.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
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

// The thread every helper is forked from. A parent-death signal follows the thread that
// forked, not the process: forked from a worker that later ends, the helper would be
// told to stop with the application still running. This thread lives as long as the
// process, with every signal blocked, so that no handler of this process runs in a
// child before the child has set its signal actions back to their defaults.
class ForkingThread {
public:
    static ForkingThread& shared() {
        // Never destroyed: it may be asked to fork while static destructors run.
        static auto* thread = new ForkingThread();
        return *thread;
    }

    // Runs the work on the thread and returns once it is done.
    void run(const std::function<void()>& work) {
        Request request{&work};
        std::unique_lock lock(mutex_);
        requests_.push_back(&request);
        changed_.notify_all();
        changed_.wait(lock, [&] { return request.done; });
    }

private:
    struct Request {
        const std::function<void()>* work;
        bool done = false;
    };

    ForkingThread() {
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        // A new thread starts with the signal mask of the thread that made it.
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        std::thread([this] { loop(); }).detach();
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return !requests_.empty(); });
            Request* request = requests_.front();
            requests_.pop_front();
            lock.unlock();
            (*request->work)();
            lock.lock();
            // The caller's request is not touched after this: it may be gone once the lock is free.
            request->done = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Request*> requests_;
};

// Closes the descriptors from first to last; in the child, so only system calls.
void closeDescriptors(unsigned first, unsigned last, unsigned openMax) {
    if (first > last || ::close_range(first, last, 0) == 0) return;
    // A kernel without close_range (before 5.9), or a filter that refuses it: one close
    // per descriptor this process may have.
    const unsigned end = std::min(last, openMax - 1);
    for (unsigned descriptor = first; descriptor <= end; ++descriptor) ::close(static_cast<int>(descriptor));
}

// In the child between fork and exec: only async-signal-safe calls. Whatever fails is
// reported through the pipe as its errno, and the child ends.
[[noreturn]] void runChild(const char* path, char* const arguments[], char* const environment[], pid_t parent,
                           int reportPipe, unsigned openMax) {
    // Default actions for every signal (an ignored one would stay ignored across exec),
    // then an empty mask: nothing this process set for itself reaches the helper.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &byDefault, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // The helper gets the standard streams and nothing else this process holds: libraries
    // open descriptors without close-on-exec (a sound server's shared memory, a random
    // device). The child has a table of its own, so the application keeps all of them.
    // The report pipe stays until exec closes it.
    if (reportPipe > 2) {
        closeDescriptors(3, static_cast<unsigned>(reportPipe) - 1, openMax);
        closeDescriptors(static_cast<unsigned>(reportPipe) + 1, ~0U, openMax);
    } else {
        closeDescriptors(3, ~0U, openMax);
    }
    // The helper ends with the application, however the application ends. Should the
    // application already have gone before the signal was set, there is no one to
    // supervise the helper: it never starts.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        const int error = errno;
        (void)!::write(reportPipe, &error, sizeof error);
        ::_exit(127);
    }
    if (::getppid() != parent) ::_exit(0);
    // A process group of its own: what a terminal sends to the application's group
    // (SIGINT, SIGQUIT, SIGTSTP) is the application's alone; the helper ends with it
    // through the parent-death signal and the application's own stop.
    if (::setpgid(0, 0) != 0) {
        const int error = errno;
        (void)!::write(reportPipe, &error, sizeof error);
        ::_exit(127);
    }
    ::execve(path, arguments, environment);
    const int error = errno;
    (void)!::write(reportPipe, &error, sizeof error);
    ::_exit(127);
}

// A started process, or the errno of what failed: fork, or the child's set-up and exec
// as the child reports it.
struct Forked {
    pid_t pid = -1;
    int error = 0;
};

Forked forkAndExec(const std::string& path) {
    char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
    // The environment the application was started with, not what it added for itself
    // (the bundle's GIO modules, for WebKit's processes).
    char* const* recorded = startEnvironment();
    char* const* environment = recorded != nullptr ? recorded : environ;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
    const pid_t parent = ::getpid();
    // No descriptor lies beyond the limit, nor beyond the kernel's usual ceiling
    // (fs.nr_open) when the limit is unknown or unlimited.
    constexpr long descriptorCeiling = 1L << 20;
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const auto openMax = static_cast<unsigned>(limit > 0 && limit < descriptorCeiling ? limit : descriptorCeiling);
    // vfork: the child borrows this process's memory until it has exec'd, instead of a
    // copy of its page tables (slow for a process as large as a web view's), and every
    // page written afterwards is not first copied. It only makes system calls, and this
    // thread has every signal blocked, so no handler of this process runs in it.
    const pid_t pid = ::vfork();
    if (pid == 0) runChild(path.c_str(), arguments, environment, parent, report[1], openMax);
    const int forkError = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return {-1, forkError};
    }
    // The write end closes on exec: end of file means the helper runs.
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {-1, childError};
    }
    return {pid, 0};
}

}  // namespace

bool PosixProcessLauncher::fileExists(const std::filesystem::path& path) const {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

Result<std::shared_ptr<LaunchedProcess>> PosixProcessLauncher::launch(const std::filesystem::path& executable,
                                                                      TerminationHandler onExit) {
    const std::string path = executable.string();
    Forked forked;
    ForkingThread::shared().run([&] { forked = forkAndExec(path); });
    if (forked.pid < 0) return Error("NSPOSIXErrorDomain", forked.error, std::generic_category().message(forked.error));
    auto process = std::make_shared<PosixProcess>(forked.pid);
    std::thread([process, onExit = std::move(onExit)] {
        process->waitAndReap();
        if (onExit) onExit(process);
    }).detach();
    return std::shared_ptr<LaunchedProcess>(process);
}

}  // namespace platform
