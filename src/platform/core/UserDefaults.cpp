/*
 * Keeps key/value settings in a JSON settings file. load caches the values and reads the file
 * again only when its stamp has changed. Each write goes through update: it loads, applies a
 * change, and saves with the loaded bytes as the basis. When another writer changed the file
 * meanwhile, update tries again from a fresh load, up to five times. An empty path keeps the
 * values in memory only. The public calls are serialized by mutex_.
 */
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
        // With no file, the values start as an empty object once and live only in memory.
        if (!values_) values_ = nlohmann::json::object();
        return values_;
    }
    // A failed save clears loaded_, which forces this read even if the stamp matches.
    if (loaded_ && settingsFileUnchanged(file_, stamp_)) return values_;
    auto contents = readSettingsFile(file_);
    loaded_ = true;
    stamp_ = contents.stamp;
    // text_ is the basis for the next save. When no file is there it is empty, so a save only goes
    // through while the name still holds nothing.
    text_ = contents.state == SettingsFileContents::State::read ? std::optional(contents.text) : std::nullopt;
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
    // An empty result marks the file as unreadable, so update refuses to write over it.
    values_.reset();
    return values_;
}

bool UserDefaults::save(nlohmann::json values) {
    if (file_.empty()) {
        values_ = std::move(values);
        return true;
    }
    std::optional<SettingsFileStamp> written;
    auto text = settingsFileText(values);
    if (auto problem = replaceSettingsFile(file_, text, &written, &text_)) {
        loaded_ = false;  // what the file holds is read again
        // Returning false makes update load the newer file and apply its change again.
        if (*problem == settingsFileChangedMeanwhile) return false;
        defaultsLog().error("Cannot save the user defaults at " + file_.string() + ": " + *problem);
        // Any other failure also returns true, so update stops. The cached values stay as they
        // were, and the next load reads the file again.
        return true;
    }
    values_ = std::move(values);
    // Records the stamp of what was just written, so the next load skips the read while nothing
    // else touches the file.
    stamp_ = written;
    text_ = std::move(text);
    return true;
}

void UserDefaults::update(const std::function<std::optional<nlohmann::json>(const nlohmann::json&)>& change) {
    constexpr int attempts = 5;
    // If all five tries lose to another writer, the change is dropped and logged once below.
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const auto& loaded = load();
        if (!loaded) return refuseSaving();
        auto values = change(*loaded);
        // A change that returns nothing means the file already holds it, so nothing is written.
        if (!values || save(std::move(*values))) return;
    }
    defaultsLog().error("Cannot save the user defaults at " + file_.string() + ": " + settingsFileChangedMeanwhile +
                        " (" + std::to_string(attempts) + " tries)");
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
    update([&](const nlohmann::json& loaded) {
        std::optional<nlohmann::json> values;  // a copy only when something changes
        for (const auto& [key, value] : changes.items()) {
            auto stored = loaded.find(key);
            // For example, setting "a" to true when the file already holds "a": true writes
            // nothing.
            if (stored != loaded.end() && *stored == value) continue;
            if (!values) values = loaded;
            (*values)[key] = value;
        }
        return values;
    });
}

void UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    update([&](const nlohmann::json& loaded) -> std::optional<nlohmann::json> {
        // Removing a key that is absent writes nothing.
        if (!loaded.contains(key)) return std::nullopt;
        auto changed = loaded;
        changed.erase(key);
        return changed;
    });
}

std::optional<bool> UserDefaults::boolForKey(const std::string& key) const {
    auto value = valueForKey(key);
    // A value that is not a boolean, such as the string "yes", reads as absent.
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<nlohmann::json> UserDefaults::valueForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto& values = load();
    if (!values) return std::nullopt;
    auto it = values->find(key);
    if (it == values->end()) return std::nullopt;
    // The value is returned as a copy, because values_ may be replaced once the lock is released.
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
        // With no directory, the empty path makes the domain live in memory only.
        domain = std::make_unique<UserDefaults>(file.value_or(std::filesystem::path()));
    }
    return *domain;
}

void UserDefaults::setStandardFile(const std::filesystem::path& file) {
    std::lock_guard lock(standardMutex);
    // Later calls to standard() get this domain instead of making the default one.
    standardDomain() = std::make_unique<UserDefaults>(file);
}

}  // namespace platform
