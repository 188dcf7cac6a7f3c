#include "TestXDisplay.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Reads the display number Xvfb writes once it accepts connections.
std::string readDisplayNumber(int fd, std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[32];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return {};
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find('\n'));
}

bool windowManagerIsRunning(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr) return false;
    Atom check = XInternAtom(connection, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(connection, DefaultRootWindow(connection), check, 0, 1, False, XA_WINDOW,
                                          &type, &format, &count, &after, &data) == Success &&
                       count == 1;
    if (data) XFree(data);
    XCloseDisplay(connection);
    return found;
}

}  // namespace

TestXDisplay::TestXDisplay(const std::filesystem::path& workDirectory) {
    ready_ = startServer(workDirectory) && startWindowManager(workDirectory);
}

TestXDisplay::~TestXDisplay() {
    for (auto* process : {windowManager_.get(), server_.get()}) {
        if (process == nullptr) continue;
        process->signal(SIGTERM);
        process->waitForExit(5s);
    }
}

bool TestXDisplay::startServer(const std::filesystem::path& workDirectory) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        ADD_FAILURE() << "no pipe for Xvfb";
        return false;
    }
    ChildProcess::Options options;
    options.inheritedDescriptor = pipeEnds[1];
    options.standardError = workDirectory / "xvfb.log";
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(pipeEnds[1]), "-screen", "0",
                                 std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                                 "-noreset"},
        options);
    ::close(pipeEnds[1]);
    const std::string number = readDisplayNumber(pipeEnds[0], 15s);
    ::close(pipeEnds[0]);
    if (number.empty()) {
        ADD_FAILURE() << "Xvfb did not start";
        return false;
    }
    name_ = ":" + number;
    return true;
}

bool TestXDisplay::startWindowManager(const std::filesystem::path& workDirectory) {
    ChildProcess::Options options;
    options.environment = {{"DISPLAY", name_},
                           {"HOME", workDirectory.string()},
                           {"XDG_CONFIG_HOME", (workDirectory / "config").string()}};
    options.standardError = workDirectory / "openbox.log";
    windowManager_ = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"}, options);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!windowManagerIsRunning(name_)) {
        if (!windowManager_->isRunning() || std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "openbox did not start";
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}
