#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// A program the test starts and always stops again: killed when the object goes if it
// has not exited by then.
class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> environment;  // set on top of the test's own
        std::vector<std::string> unsetEnvironment;
        std::filesystem::path standardOutput = "/dev/null";
        std::filesystem::path standardError = "/dev/null";
        int inheritedDescriptor = -1;  // kept open in the child
        // A process group of its own, led by the child, as a shell starts a job: a signal
        // to the group (kill with the negative id) is what a terminal's Ctrl-C sends.
        bool ownProcessGroup = false;
    };

    ChildProcess(const std::vector<std::string>& arguments, const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool isRunning();
    void signal(int signal);
    // The wait status once the process has exited, or nothing when the limit passes first.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};
