#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform {

// One process-wide backend of a kind (the main loop, the application, the window
// system, signal handling), installed by main or by a test. Using it before anything
// is installed is a programming error and stops the process with a plain message.
template <class Backend>
class Installed {
public:
    explicit constexpr Installed(const char* what) : what_(what) {}

    void set(Backend* backend) { backend_.store(backend); }

    // The installed backend, or nothing.
    Backend* find() const { return backend_.load(); }

    Backend& get() const {
        Backend* backend = backend_.load();
        if (backend == nullptr) {
            std::fprintf(stderr, "fatal: no %s installed\n", what_);
            std::abort();
        }
        return *backend;
    }

private:
    std::atomic<Backend*> backend_{nullptr};
    const char* what_;
};

}  // namespace platform
