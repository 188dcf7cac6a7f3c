#include "platform/core/UserDefaults.h"

#include "platform/core/Bundle.h"
#include "platform/core/Log.h"
#include "platform/core/SettingsFile.h"
#include "platform/core/UserDirectories.h"

#include <memory>

namespace platform {

namespace {
const Logger& defaultsLog() {
    static const auto* logger = new Logger(OMBRIX_BUNDLE_IDENTIFIER, "UserDefaults");  // never destroyed: see Log.h
    return *logger;
}
}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

const std::optional<nlohmann::json>& UserDefaults::load() const {
    if (file_.empty()) {
        if (!values_) values_ = nlohmann::json::object();
        return values_;
    }
    if (loaded_ && settingsFileUnchanged(file_, stamp_)) return values_;
    auto contents = readSettingsFile(file_);
    loaded_ = true;
    stamp_ = contents.stamp;
    if (contents.state != SettingsFileContents::State::unusable) {
        reportedProblem_.clear();
        values_ = std::move(contents.values);
        return values_;
    }
    // Said once while the file stays as it is, not on every read of a key.
    if (contents.problem != reportedProblem_)
        defaultsLog().error("Cannot read the user defaults at " + file_.string() + ": " + contents.problem +
                    "; they read as empty");
    reportedProblem_ = contents.problem;
    values_.reset();
    return values_;
}

void UserDefaults::save(nlohmann::json values) {
    if (file_.empty()) {
        values_ = std::move(values);
        return;
    }
    std::optional<SettingsFileStamp> written;
    if (auto problem = replaceSettingsFile(file_, settingsFileText(values), &written)) {
        defaultsLog().error("Cannot save the user defaults at " + file_.string() + ": " + *problem);
        loaded_ = false;  // what the file holds is read again
        return;
    }
    values_ = std::move(values);
    stamp_ = written;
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
    const auto& loaded = load();
    if (!loaded) return refuseSaving();
    std::optional<nlohmann::json> values;  // a copy only when something changes
    for (const auto& [key, value] : changes.items()) {
        auto stored = loaded->find(key);
        if (stored != loaded->end() && *stored == value) continue;
        if (!values) values = *loaded;
        (*values)[key] = value;
    }
    if (values) save(std::move(*values));
}

void UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto& values = load();
    if (!values) return refuseSaving();
    if (!values->contains(key)) return;
    auto changed = *values;
    changed.erase(key);
    save(std::move(changed));
}

std::optional<bool> UserDefaults::boolForKey(const std::string& key) const {
    auto value = valueForKey(key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<nlohmann::json> UserDefaults::valueForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto& values = load();
    if (!values) return std::nullopt;
    auto it = values->find(key);
    if (it == values->end()) return std::nullopt;
    return *it;
}

std::optional<std::filesystem::path> UserDefaults::standardFileFor(const std::string& bundleIdentifier) {
    auto base = userConfigDirectory();
    if (!base) return std::nullopt;
    return *base / bundleIdentifier / "UserDefaults.json";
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
    if (!domain) {
        auto file = standardFileFor(Bundle::main()->bundleIdentifier());
        if (!file)
            defaultsLog().error("No home directory found: the user defaults live in memory only and are not saved");
        domain = std::make_unique<UserDefaults>(file.value_or(std::filesystem::path()));
    }
    return *domain;
}

void UserDefaults::setStandardFile(const std::filesystem::path& file) {
    std::lock_guard lock(standardMutex);
    standardDomain() = std::make_unique<UserDefaults>(file);
}

}  // namespace platform
