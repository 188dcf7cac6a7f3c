#include "platform/core/UserDefaults.h"

#include "platform/core/Bundle.h"
#include "platform/core/Log.h"
#include "platform/core/SettingsFile.h"

#include <cstdlib>
#include <memory>

namespace platform {

namespace {
const Logger& defaultsLog() {
    static const auto* logger = new Logger(OMBRIX_BUNDLE_IDENTIFIER, "UserDefaults");  // never destroyed: see Log.h
    return *logger;
}
}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<nlohmann::json> UserDefaults::load() const {
    auto contents = readSettingsFile(file_);
    if (contents.state != SettingsFileContents::State::unusable) {
        reportedProblem_.clear();
        return std::move(contents.values);
    }
    // Said once while the file stays as it is, not on every read of a key.
    if (contents.problem != reportedProblem_)
        defaultsLog().error("Cannot read the user defaults at " + file_.string() + ": " + contents.problem +
                    "; they read as empty");
    reportedProblem_ = contents.problem;
    return std::nullopt;
}

void UserDefaults::save(const nlohmann::json& values) {
    if (auto problem = replaceSettingsFile(file_, values.dump(2) + "\n"))
        defaultsLog().error("Cannot save the user defaults at " + file_.string() + ": " + *problem);
}

void UserDefaults::refuseSaving() const {
    defaultsLog().error("Not saving the user defaults: " + file_.string() + " could not be read and is left as it is");
}

void UserDefaults::setBool(const std::string& key, bool value) { setValue(key, value); }

void UserDefaults::setValue(const std::string& key, const nlohmann::json& value) {
    setValues(nlohmann::json::object({{key, value}}));
}

void UserDefaults::setValues(const nlohmann::json& changes) {
    std::lock_guard lock(mutex_);
    auto values = load();
    if (!values) return refuseSaving();
    bool changed = false;
    for (const auto& [key, value] : changes.items()) {
        auto stored = values->find(key);
        if (stored != values->end() && *stored == value) continue;
        (*values)[key] = value;
        changed = true;
    }
    if (changed) save(*values);
}

void UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto values = load();
    if (!values) return refuseSaving();
    if (values->erase(key) != 0) save(*values);
}

std::optional<bool> UserDefaults::boolForKey(const std::string& key) const {
    auto value = valueForKey(key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<nlohmann::json> UserDefaults::valueForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto values = load();
    if (!values) return std::nullopt;
    auto it = values->find(key);
    if (it == values->end()) return std::nullopt;
    return *it;
}

std::filesystem::path UserDefaults::standardFileFor(const std::string& bundleIdentifier) {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = std::filesystem::path(home) / ".config";
    } else {
        base = "/tmp";
    }
    return base / bundleIdentifier / "UserDefaults.json";
}

namespace {
std::mutex standardMutex;
std::unique_ptr<UserDefaults>& standardDomain() {
    static std::unique_ptr<UserDefaults> domain;
    return domain;
}
}  // namespace

UserDefaults& UserDefaults::standard() {
    std::lock_guard lock(standardMutex);
    auto& domain = standardDomain();
    if (!domain) domain = std::make_unique<UserDefaults>(standardFileFor(Bundle::main()->bundleIdentifier()));
    return *domain;
}

void UserDefaults::setStandardFile(const std::filesystem::path& file) {
    std::lock_guard lock(standardMutex);
    standardDomain() = std::make_unique<UserDefaults>(file);
}

}  // namespace platform
