/*
 * Reads an application bundle's Info.json into a JSON object and finds resources and helpers below
 * the bundle root. It also keeps one main bundle, created lazily and shared behind a mutex. That
 * bundle is found from the executable's own path unless setMain replaces it.
 */
#include "platform/core/Bundle.h"

#include "platform/core/JsonNesting.h"
#include "platform/core/SettingsFile.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#ifndef OMBRIX_BUNDLE_IDENTIFIER
#define OMBRIX_BUNDLE_IDENTIFIER "com.ombrix.OmbrixCandidate"
#endif

namespace platform {

Bundle::Bundle(std::filesystem::path root) : root_(std::move(root)) {
    std::ifstream in(root_ / "Contents" / "Info.json", std::ios::binary);
    // A missing or unreadable Info.json leaves info_ as the empty object, so every infoValue
    // answers nothing.
    if (!in) return;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Values are copied and answered to the page, which recurses once per level: a file
    // nested deeper than any settings file holds no information.
    if (jsonNestsDeeperThan(text, maxSettingsFileDepth)) return;
    // With exceptions off, bad JSON parses to a discarded value; that value and any top level that
    // is not an object are ignored.
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) info_ = std::move(parsed);
}

std::optional<nlohmann::json> Bundle::infoValue(const std::string& key) const {
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return *it;
}

std::string Bundle::bundleIdentifier() const {
    auto value = infoValue("CFBundleIdentifier");
    if (value && value->is_string()) return value->get<std::string>();
    return OMBRIX_BUNDLE_IDENTIFIER;
}

std::optional<std::filesystem::path> Bundle::urlForResource(const std::string& name, const std::string& extension) const {
    // An empty root (the default bundle), an empty name or a name holding a slash finds nothing.
    if (root_.empty() || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    auto path = root_ / "Contents" / "Resources" / (extension.empty() ? name : name + "." + extension);
    std::error_code ignored;
    // Errors count as absent, and directories are refused.
    if (!std::filesystem::is_regular_file(path, ignored)) return std::nullopt;
    return path;
}

std::filesystem::path Bundle::helpersDirectory() const { return root_ / "Contents" / "Helpers"; }

std::filesystem::path Bundle::bundleRootOfExecutable(const std::filesystem::path& executable) {
    // <root>/Contents/MacOS/<exe>: three levels up is the bundle root.
    return executable.parent_path().parent_path().parent_path();
}

namespace {
std::mutex mainMutex;
std::shared_ptr<const Bundle>& mainBundle() {
    static std::shared_ptr<const Bundle> bundle;
    return bundle;
}
}  // namespace

std::shared_ptr<const Bundle> Bundle::main() {
    std::lock_guard lock(mainMutex);
    auto& bundle = mainBundle();
    if (!bundle) {
        std::error_code error;
        auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        // When the executable's link cannot be read, the bundle has an empty root: no information
        // values and no resources.
        bundle = std::make_shared<const Bundle>(error ? std::filesystem::path() : bundleRootOfExecutable(executable));
    }
    return bundle;
}

void Bundle::setMain(const Bundle& bundle) {
    std::lock_guard lock(mainMutex);
    // Copies the bundle; callers that already hold the previous main bundle keep that one.
    mainBundle() = std::make_shared<const Bundle>(bundle);
}

}  // namespace platform
