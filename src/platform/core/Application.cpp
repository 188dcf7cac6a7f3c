#include "platform/core/Application.h"

#include "platform/core/Installed.h"

namespace platform {

namespace {
Installed<Application> installedApplication("application");
}

void setSharedApplication(Application* application) { installedApplication.set(application); }

Application& sharedApplication() { return installedApplication.get(); }

}  // namespace platform
