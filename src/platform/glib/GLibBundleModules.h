#pragma once

#include <filesystem>

namespace platform {

// Names the bundle's GIO modules (Contents/Frameworks/gio-modules) in GIO_EXTRA_MODULES,
// after any folders already named there, so that GIO loads them in this process and in
// the processes that inherit its environment: WebKit's web and network processes, which
// the modules are for (in other programs they do nothing). The processes the launcher
// starts get the environment recorded before this call, without the variable.
// Nothing changes when the folder is named already or there is no bundle.
//
// It changes the environment: call it first in main, before any thread exists and
// before GIO is first used.
void addBundleGioModulesToEnvironment(const std::filesystem::path& bundleRoot);

}  // namespace platform
