#pragma once

#include <filesystem>

namespace platform {

// Names the bundle's GIO modules (Contents/Frameworks/gio-modules) in GIO_EXTRA_MODULES,
// after any folders already named there, so that GIO loads them in this process and in
// every process it starts: WebKit's web and network processes inherit the environment.
// Nothing changes when the folder is named already or there is no bundle.
//
// It changes the environment: call it first in main, before any thread exists and
// before GIO is first used.
void addBundleGioModulesToEnvironment(const std::filesystem::path& bundleRoot);

}  // namespace platform
