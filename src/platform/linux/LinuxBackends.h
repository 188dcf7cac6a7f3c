#pragma once

#include <memory>
#include <string>

namespace platform {

// Every Linux backend the application runs on, made and installed in one place for the
// life of the object: the GLib main loop, signal handling, assessment mode on X11 and the device services. The
// application's entry and the cold-start probe start exactly the same way through it.
// Device services are only asked here, asynchronously: nothing waits for them.
class LinuxBackends {
public:
    struct Settings {
        // The window whose X session input assessment mode locks down.
        std::string kioskWindowTitle;
    };

    explicit LinuxBackends(const Settings& settings);
    ~LinuxBackends();
    LinuxBackends(const LinuxBackends&) = delete;
    LinuxBackends& operator=(const LinuxBackends&) = delete;

private:
    struct Installed;
    std::unique_ptr<Installed> installed_;
};

}  // namespace platform
