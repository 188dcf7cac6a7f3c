#pragma once

#include "ChildProcess.h"
#include "support/XvfbDisplay.h"

#include <filesystem>
#include <memory>
#include <string>

// An X server of the test's own (Xvfb on a display number it picks itself, 1280x800)
// with the openbox window manager running on it. Both are stopped when the object goes.
class TestXDisplay {
public:
    static constexpr int width = 1280;
    static constexpr int height = 800;

    // Fails the current test (and leaves isReady() false) when either does not start.
    explicit TestXDisplay(const std::filesystem::path& workDirectory);
    ~TestXDisplay();

    bool isReady() const { return ready_; }
    // Ends the X server now, as a display server that goes away under its clients.
    void stopServer();
    const std::string& name() const { return name_; }

private:
    bool startServer();
    bool startWindowManager(const std::filesystem::path& workDirectory);

    std::unique_ptr<XvfbDisplay> server_;
    std::unique_ptr<ChildProcess> windowManager_;
    std::string name_;
    bool ready_ = false;
};
