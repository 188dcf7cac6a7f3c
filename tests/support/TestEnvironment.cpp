/*
 * Scoped test fixtures that replace process-wide state for their lifetime and restore or remove it
 * afterwards: the main event loop, the global tracer provider, TMPDIR, and the main bundle with
 * its user defaults. A helper also makes fresh temporary directories.
 */
#include "support/TestEnvironment.h"

#include "platform/core/Bundle.h"
#include "platform/core/UserDefaults.h"

#include <cstdlib>
#include <fstream>

ScopedManualLoop::ScopedManualLoop() { platform::setMainEventLoop(&loop_); }

// Runs queued work to the end while the loop is still the main one, so callbacks posted during the
// test do not outlive it.
ScopedManualLoop::~ScopedManualLoop() {
    loop_.runUntilIdle();
    platform::setMainEventLoop(nullptr);
}

ScopedTracing::ScopedTracing() : processor_(std::make_shared<InMemorySpanProcessor>()) {
    // Every span ends in processor_, which the object keeps, so tests read finished spans from
    // memory.
    tracing::setGlobalTracerProvider(std::make_shared<tracing::SdkTracerProvider>(tracing::Resource{}, processor_));
}

ScopedTracing::~ScopedTracing() { tracing::setGlobalTracerProvider(nullptr); }

std::filesystem::path makeTemporaryDirectory(const std::string& prefix) {
    // mkdtemp replaces the six X characters in place, which is why the pattern is held in a
    // writable std::string. A failure aborts the process.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// The directory is made before TMPDIR changes, so it lies under the earlier temporary directory.
ScopedTemporaryDirectoryVariable::ScopedTemporaryDirectoryVariable() : directory_(makeTemporaryDirectory("scoped-tmp")) {
    if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
    ::setenv("TMPDIR", directory_.c_str(), 1);
}

ScopedTemporaryDirectoryVariable::~ScopedTemporaryDirectoryVariable() {
    if (previous_) {
        ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

nlohmann::json TemporaryBundle::defaultInfo() {
    return {{"CFBundleIdentifier", "com.ombrix.OmbrixCandidate.tests"},
            {"CFBundleShortVersionString", "1.2.3"},
            {"MinServerVersion", "4.5.6"}};
}

TemporaryBundle::TemporaryBundle(const nlohmann::json& info) : root_(makeTemporaryDirectory("bundle") / "Test.app") {
    std::filesystem::create_directories(root_ / "Contents" / "Resources");
    std::filesystem::create_directories(root_ / "Contents" / "Helpers");
    // The info is written with two-space indentation to Contents/Info.json before the bundle is
    // installed as main.
    std::ofstream(root_ / "Contents" / "Info.json") << info.dump(2);
    platform::Bundle::setMain(platform::Bundle(root_));
    platform::UserDefaults::setStandardFile(defaultsFile());
}

TemporaryBundle::~TemporaryBundle() {
    platform::Bundle::setMain(platform::Bundle());
    std::error_code ignored;
    std::filesystem::remove_all(root_.parent_path(), ignored);
}

void TemporaryBundle::addResource(const std::string& fileName, const std::string& contents) {
    std::ofstream(root_ / "Contents" / "Resources" / fileName) << contents;
}
