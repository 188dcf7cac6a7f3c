/*
 * Starts a program with fork and execvpe and follows it until it exits. Arguments, environment and
 * paths are all built before the fork, so the child only makes system calls before exec. isRunning
 * reaps the child with a non-blocking waitpid and caches its wait status. signal, waitForExit and
 * the destructor all go through isRunning, so the status is collected once and then reused.
 */
#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const Options& options) {
    std::vector<char*> argv;
    // exec takes non-const pointers; the strings stay alive in the child's copy of memory until
    // exec replaces it.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // The child's environment is made here: after fork only async-signal-safe calls.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        // The name is the text before the first '='; an entry with no '=' uses the whole entry as
        // its name.
        const std::string name = variable.substr(0, variable.find('='));
        const bool replaced = options.environment.count(name) != 0 ||
                              std::find(options.unsetEnvironment.begin(), options.unsetEnvironment.end(), name) !=
                                  options.unsetEnvironment.end();
        // An inherited variable is dropped when it is overridden or listed to unset; overridden
        // ones are appended afterwards with their new values.
        if (!replaced) variables.push_back(variable);
    }
    for (const auto& [name, value] : options.environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // Converted before the fork because string() allocates.
    const std::string outputPath = options.standardOutput.string();
    const std::string errorPath = options.standardError.string();

    const bool ownProcessGroup = options.ownProcessGroup;
    pid_ = ::fork();
    // If fork fails, pid_ is -1, so isRunning, signal and the destructor all do nothing.
    if (pid_ != 0) {
        // Both sides set the group, so that it exists whichever runs first.
        if (pid_ > 0 && ownProcessGroup) ::setpgid(pid_, pid_);
        return;
    }
    if (ownProcessGroup) ::setpgid(0, 0);
    // Each file is truncated and created with mode 0600; if an open fails, the child keeps the
    // stream it inherited.
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    // Closes every descriptor from 3 to 1023 except inheritedDescriptor, including the three just
    // duplicated.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != options.inheritedDescriptor) ::close(fd);
    }
    // A fresh signal mask and default actions, whatever the test process set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &byDefault, nullptr);
    ::sigaction(SIGINT, &byDefault, nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && isRunning()) {
        ::kill(pid_, SIGKILL);
        // Waits up to five seconds so the killed child is reaped rather than left as a zombie.
        waitForExit(std::chrono::seconds(5));
    }
}

bool ChildProcess::isRunning() {
    // A cached status means the child was already reaped and must not be waited for again.
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG, waitpid returns the pid only once the child has exited and 0 while it still
    // runs.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

void ChildProcess::signal(int signal) {
    if (isRunning()) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 10 ms; if pid_ is not positive, the loop exits at once and returns an empty
    // status.
    while (isRunning()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}
