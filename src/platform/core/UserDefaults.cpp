#include "platform/core/UserDefaults.h"

#include "platform/core/Bundle.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace platform {

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

nlohmann::json UserDefaults::load() const {
    std::ifstream in(file_);
    if (!in) return nlohmann::json::object();
    nlohmann::json values = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    // A damaged file starts the domain afresh rather than stopping the program.
    return values.is_object() ? values : nlohmann::json::object();
}

void UserDefaults::save(const nlohmann::json& values) {
    std::error_code ignored;
    std::filesystem::create_directories(file_.parent_path(), ignored);
    const auto temporary = file_.string() + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << values.dump(2) << '\n';
        if (!out) return;
    }
    std::filesystem::rename(temporary, file_, ignored);
}

void UserDefaults::setBool(const std::string& key, bool value) { setValue(key, value); }

void UserDefaults::setValue(const std::string& key, const nlohmann::json& value) {
    setValues(nlohmann::json::object({{key, value}}));
}

void UserDefaults::setValues(const nlohmann::json& changes) {
    std::lock_guard lock(mutex_);
    nlohmann::json values = load();
    bool changed = false;
    for (const auto& [key, value] : changes.items()) {
        auto stored = values.find(key);
        if (stored != values.end() && *stored == value) continue;
        values[key] = value;
        changed = true;
    }
    if (changed) save(values);
}

void UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    nlohmann::json values = load();
    values.erase(key);
    save(values);
}

std::optional<bool> UserDefaults::boolForKey(const std::string& key) const {
    auto value = valueForKey(key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<nlohmann::json> UserDefaults::valueForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    nlohmann::json values = load();
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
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
