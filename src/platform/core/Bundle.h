#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// An application bundle laid out like the macOS one:
//   <name>.app/Contents/Info.json        information values (typed JSON)
//   <name>.app/Contents/MacOS/<exe>      the executable
//   <name>.app/Contents/Resources/       resources, found by name and extension
//   <name>.app/Contents/Helpers/         helper executables
class Bundle {
public:
    Bundle() = default;  // an empty bundle: no information values, no resources
    explicit Bundle(std::filesystem::path root);

    // The information value as stored, or nothing when the key is absent.
    std::optional<nlohmann::json> infoValue(const std::string& key) const;
    // "CFBundleIdentifier" when it is a string, else the built-in identifier.
    std::string bundleIdentifier() const;
    // Path of Contents/Resources/<name>.<extension> when that file exists.
    std::optional<std::filesystem::path> urlForResource(const std::string& name, const std::string& extension) const;
    std::filesystem::path helpersDirectory() const;
    const std::filesystem::path& root() const { return root_; }

    // The bundle of the running executable (found from /proc/self/exe), or the one set.
    static std::shared_ptr<const Bundle> main();
    static void setMain(const Bundle& bundle);
    static std::filesystem::path bundleRootOfExecutable(const std::filesystem::path& executable);

private:
    std::filesystem::path root_;
    nlohmann::json info_ = nlohmann::json::object();
};

}  // namespace platform
