/*
 * Starts helper processes for tests: a private dbus-daemon whose address replaces the system bus
 * address in the environment, python-dbusmock services on it, and gdbus calls against it. Every
 * child goes through spawn, which forks, redirects its standard streams and execs; stop sends
 * SIGTERM and reaps. PrivateSystemBus keeps one daemon pid at a time, and DBusMockService waits
 * until its bus name has an owner before returning.
 */
#include "support/PrivateBus.h"

#include "support/TestEnvironment.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>

// The process's environment, copied entry by entry into the child's.
extern char** environ;

namespace {

// Runs the command with this process's environment, and TMPDIR set to temporaryDirectory
// when one is given.
pid_t spawn(const std::vector<std::string>& arguments, int outputFd, const std::string& temporaryDirectory = "") {
    // Made before the fork: the child of a process with other threads may only make
    // async-signal-safe calls, and an allocation there can wait for ever on a lock that
    // another thread held at the fork (the sanitizers' allocator is not fork-safe).
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string tmpdir = "TMPDIR=" + temporaryDirectory;
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // An existing TMPDIR is dropped only when a new one is given, so the child never sees two.
        if (temporaryDirectory.empty() || std::string_view(*entry).rfind("TMPDIR=", 0) != 0) envp.push_back(*entry);
    }
    if (!temporaryDirectory.empty()) envp.push_back(const_cast<char*>(tmpdir.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // In the child, PR_SET_PDEATHSIG sends it SIGTERM if its parent dies. Stdin and stderr go to
    // /dev/null and stdout to outputFd or /dev/null. The exit status is 127 if exec fails.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int quiet = ::open("/dev/null", O_RDWR);
        ::dup2(quiet, STDIN_FILENO);
        ::dup2(outputFd >= 0 ? outputFd : quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    // A pid of -1, left by a failed start, is skipped.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Runs a command to its end and returns its standard output and whether it succeeded.
std::pair<bool, std::string> runCommand(const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = spawn(arguments, fds[1]);
    ::close(fds[1]);
    // The parent's copy of the write end is closed, so read returns 0 once the child exits.
    // Reading to the end before waitpid keeps a child with much output from blocking on a full
    // pipe.
    std::string output;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Success is a normal exit with status 0; death by a signal counts as failure.
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, output};
}

}  // namespace

PrivateSystemBus::PrivateSystemBus() {
    directory_ = makeTemporaryDirectory("system-bus").string();
    address_ = "unix:path=" + directory_ + "/system_bus_socket";
    // The variable is set only after start succeeds; if start throws, it is never set.
    start();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus() {
    stop(pid_);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void PrivateSystemBus::restart() {
    stop(pid_);
    // Cleared first so that, if start throws, the destructor's stop skips the old pid.
    pid_ = -1;
    start();
}

// Starts the daemon at the address and returns once it listens (it prints its address then).
void PrivateSystemBus::start() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // --print-address=1 makes the daemon write its address to descriptor 1, which spawn has
    // pointed at the pipe.
    pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_, "--print-address=1"},
                 fds[1]);
    ::close(fds[1]);
    std::string printed;
    pollfd wait{fds[0], POLLIN, 0};
    // Each poll waits up to ten seconds; the loop stops at the first newline, on a timeout, or at
    // end of output.
    while (printed.find('\n') == std::string::npos && ::poll(&wait, 1, 10000) > 0) {
        char buffer[256];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        printed.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (printed.find('\n') == std::string::npos) {
        stop(pid_);
        pid_ = -1;
        throw std::runtime_error("dbus-daemon did not start");
    }
}

std::string PrivateSystemBus::call(const std::string& destination, const std::string& objectPath,
                                   const std::string& method, const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"gdbus", "call", "--address", address_, "--dest", destination,
                                     "--object-path", objectPath, "--method", method};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto [ok, output] = runCommand(command);
    if (!ok) throw std::runtime_error("gdbus call " + method + " failed");
    return output;
}

bool PrivateSystemBus::hasOwner(const std::string& name) const {
    // gdbus prints NameHasOwner's boolean; any output containing true counts as owned.
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", {name})
               .find("true") != std::string::npos;
}

DBusMockService::DBusMockService(const PrivateSystemBus& bus, const std::string& busName,
                                 const std::string& templateName, const std::string& parametersJson) {
    std::vector<std::string> command{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", templateName};
    if (!parametersJson.empty()) {
        command.push_back("--parameters");
        command.push_back(parametersJson);
    }
    // dbusmock makes a data directory that it never removes: it goes with this one.
    directory_ = makeTemporaryDirectory("dbusmock").string();
    pid_ = spawn(command, -1, directory_);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 20 ms for up to 20 seconds; hasOwner throws if the gdbus call itself fails.
    while (!bus.hasOwner(busName)) {
        // A throwing constructor runs no destructor, so the process and directory are cleaned up
        // here.
        if (std::chrono::steady_clock::now() > limit) {
            stop(pid_);
            removeDirectory();
            throw std::runtime_error("dbusmock " + templateName + " did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

DBusMockService::~DBusMockService() {
    stop(pid_);
    removeDirectory();
}

void DBusMockService::removeDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}
