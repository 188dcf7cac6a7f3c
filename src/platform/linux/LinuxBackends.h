#pragma once

#include <memory>

namespace platform {

// Every Linux backend the application runs on, made and installed in one place for the
// life of the object: the GLib main loop, signal handling and the device services. The
// application's entry and the cold-start probe start exactly the same way through it.
// Device services are only asked here, asynchronously: nothing waits for them.
class LinuxBackends {
public:
    LinuxBackends();
    ~LinuxBackends();
    LinuxBackends(const LinuxBackends&) = delete;
    LinuxBackends& operator=(const LinuxBackends&) = delete;

private:
    struct Installed;
    std::unique_ptr<Installed> installed_;
};

}  // namespace platform
