/*
 * Runs a private pulseaudio daemon as a child process and talks to it only through the pactl
 * command-line tool. The constructor points this process's libpulse at a temporary directory and
 * calls start. start builds the argument list and a trimmed environment before forking, then polls
 * pactl info until the daemon answers or exits. stop sends SIGTERM, falls back to SIGKILL and
 * reaps the child, after which start may run again on the same socket path.
 */
#include "support/TestPulseServer.h"

#include "support/TestEnvironment.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Wraps text in single quotes for the shell, turning each embedded quote into '\'' (close, escaped
// quote, reopen); for example it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

}  // namespace

// The description is double-quoted so that its blanks stay inside one property value.
std::string TestPulseServer::properties(const std::string& bus, const std::string& description) {
    return "device.bus=" + bus + " device.description=\"" + description + "\"";
}

TestPulseServer::TestPulseServer(const std::vector<Sink>& sinks, const std::string& defaultSink)
    : sinks_(sinks), defaultSink_(defaultSink), directory_(makeTemporaryDirectory("pulse")) {
    // libpulse clients in this process keep their cookie and their runtime directory here,
    // not in the home directory and a directory of their own under TMPDIR.
    ::setenv("PULSE_COOKIE", (directory_ / "cookie").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", directory_.c_str(), 1);
    start();
}

// Refuses while running, so the sinks and default cannot change under a live daemon; otherwise
// stores them for this start and for later argument-less starts.
bool TestPulseServer::start(const std::vector<Sink>& sinks, const std::string& defaultSink) {
    if (running_) return false;
    sinks_ = sinks;
    defaultSink_ = defaultSink;
    return start();
}

bool TestPulseServer::start() {
    // A second call while running does nothing and reports success.
    if (running_) return true;
    const auto& sinks = sinks_;
    std::vector<std::string> arguments = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
        // As root the daemon only warns; it must still run per-user and not be told to exit.
        "--system=false", "--disallow-exit", "--use-pid-file=no", "--realtime=no", "--high-priority=no",
        "--log-target=stderr",
        "-L", "module-native-protocol-unix socket=" + (directory_ / "native").string() + " auth-anonymous=1"};
    // Each sink gets its own -L, in vector order, so the modules load in the order given.
    for (const auto& sink : sinks) {
        arguments.push_back("-L");
        arguments.push_back("module-null-sink sink_name=" + sink.name +
                            (sink.properties.empty() ? "" : " sink_properties='" + sink.properties + "'"));
    }
    if (!defaultSink_.empty()) {
        // The start-up script runs before the server serves anyone: no client ever sees
        // another default first.
        const auto script = directory_ / "default.pa";
        // Rewritten on each start that names a default; with no default, -F is not passed and any
        // older script is ignored.
        std::ofstream(script) << "set-default-sink " << defaultSink_ << "\n";
        arguments.push_back("-F");
        arguments.push_back(script.string());
    }

    // Everything the child needs is made before the fork: a child of a process with
    // other threads (the bridge's, libpulse's) may only make async-signal-safe calls.
    const std::string runtime = directory_.string();
    const std::string logFile = (directory_ / "daemon.log").string();
    // These replace any inherited values, and the unset names are dropped outright, so the daemon
    // sees neither the caller's display nor its session bus nor another Pulse server.
    const std::map<std::string, std::string> set{{"HOME", runtime},           {"XDG_RUNTIME_DIR", runtime},
                                                 {"PULSE_RUNTIME_PATH", runtime}, {"PULSE_STATE_PATH", runtime},
                                                 {"XDG_CONFIG_HOME", runtime}};
    const std::set<std::string> unset{"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER"};
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        const std::string name = variable.substr(0, variable.find('='));
        if (!set.contains(name) && !unset.contains(name)) variables.push_back(variable);
    }
    for (const auto& [name, value] : set) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers refer into variables and arguments, which must stay alive and unchanged until
    // execvpe; both live to the end of this scope.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        // The child only opens, duplicates, execs and exits; 127 reports a failed exec as shells
        // do.
        int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        ::execvpe("pulseaudio", argv.data(), envp.data());
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Ready means pactl info exits with 0. A child already gone (reaped here, pid_ reset to -1)
    // ends the wait early, and 15 s without either leaves running_ false with the child still
    // running.
    while (std::chrono::steady_clock::now() < deadline) {
        int status = -1;
        pactl("info", &status);
        if (status == 0) {
            running_ = true;
            break;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return running_;
}

TestPulseServer::~TestPulseServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void TestPulseServer::stop() {
    // Cleared even when there is no child, so isRunning is false after any stop.
    running_ = false;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls rather than blocking, giving the daemon 5 s to exit on SIGTERM before SIGKILL and a
    // blocking reap.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

std::string TestPulseServer::pactl(const std::string& arguments, int* status) const {
    // Paths and the address are shell-quoted, while arguments is pasted in unquoted so a caller
    // can pass several words. HOME and PULSE_COOKIE give pactl the same cookie as this process's
    // clients, and 2>&1 folds error text into the output.
    const std::string command = "HOME=" + quoted(directory_.string()) +
                                " PULSE_COOKIE=" + quoted((directory_ / "cookie").string()) +
                                " pactl -s " + quoted(address()) + " " + arguments + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status) *status = -1;
        return output;
    }
    std::array<char, 4096> buffer{};
    while (std::size_t read = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), read);
    const int result = ::pclose(pipe);
    // A pactl ended by a signal reports -1, as a failed popen does.
    if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::string TestPulseServer::loadNullSink(const Sink& sink) const {
    std::string arguments = "load-module module-null-sink sink_name=" + sink.name;
    // The whole sink_properties='…' word is quoted once for the shell, so its inner single quotes
    // reach the module's own parser intact.
    if (!sink.properties.empty()) arguments += " " + quoted("sink_properties='" + sink.properties + "'");
    return pactl(arguments);
}

std::string TestPulseServer::log() const {
    // Holds only the latest run, since start truncates the file, and contains whatever the daemon
    // has written so far.
    std::ifstream file(directory_ / "daemon.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}
