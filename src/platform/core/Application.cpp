#include "platform/core/Application.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
std::atomic<Application*> installedApplication{nullptr};
}

void setSharedApplication(Application* application) { installedApplication.store(application); }

Application& sharedApplication() {
    Application* application = installedApplication.load();
    if (application == nullptr) {
        std::fputs("fatal: no application installed\n", stderr);
        std::abort();
    }
    return *application;
}

}  // namespace platform
