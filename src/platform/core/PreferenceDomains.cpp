#include "platform/core/PreferenceDomains.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

const char* hostName(PreferencesHost host) { return host == PreferencesHost::any ? "any host" : "current host"; }

void apply(nlohmann::json& values, const std::map<std::string, nlohmann::json>& keysToSet,
           const std::vector<std::string>& keysToRemove) {
    if (!values.is_object()) values = nlohmann::json::object();
    for (const auto& [key, value] : keysToSet) values[key] = value;
    for (const auto& key : keysToRemove) values.erase(key);
}

// What a preference file holds: an object of keys, or nothing when the file is missing
// or unreadable (an unreadable file is not overwritten with guesses; it reads as empty).
nlohmann::json readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return nlohmann::json::object();
    auto values = nlohmann::json::parse(in, nullptr, false);
    if (values.is_discarded() || !values.is_object()) return nlohmann::json::object();
    return values;
}

// A new file of our own, never one that is there already and never through a link: a
// link planted at the name would make us write wherever it points. A leftover of an
// earlier run with our process id is unlinked (the link itself, not what it points to)
// and the name taken once more; whoever takes it again between the two loses us the write.
int createExclusively(const std::filesystem::path& file) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(file.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST && ::unlink(file.c_str()) == 0) fd = ::open(file.c_str(), flags, 0600);
    return fd;
}

// Writes the whole text into a new file and flushes it to the disk, so the rename that
// follows never exposes a partly written file.
bool writeDurably(const std::filesystem::path& file, const std::string& text) {
    int fd = createExclusively(file);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < text.size()) {
        auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

}  // namespace

// In memory.

void InMemoryPreferenceDomains::set(const std::string& domain, PreferencesHost host, const std::string& key,
                                    nlohmann::json value) {
    auto& values = domains_[{domain, host}];
    if (!values.is_object()) values = nlohmann::json::object();
    values[key] = std::move(value);
}

std::optional<nlohmann::json> InMemoryPreferenceDomains::value(const std::string& domain, PreferencesHost host,
                                                               const std::string& key) const {
    auto found = domains_.find({domain, host});
    if (found == domains_.end() || !found->second.contains(key)) return std::nullopt;
    return found->second.at(key);
}

nlohmann::json InMemoryPreferenceDomains::values(const std::string& domain, PreferencesHost host) const {
    auto found = domains_.find({domain, host});
    return found == domains_.end() ? nlohmann::json::object() : found->second;
}

void InMemoryPreferenceDomains::failSynchronize(const std::string& domain, bool fail) {
    if (fail)
        failingDomains_.insert(domain);
    else
        failingDomains_.erase(domain);
}

std::optional<nlohmann::json> InMemoryPreferenceDomains::copyValue(const std::string& key, const std::string& domain,
                                                                   PreferencesHost host) {
    return value(domain, host, key);
}

void InMemoryPreferenceDomains::setMultiple(const std::map<std::string, nlohmann::json>& keysToSet,
                                            const std::vector<std::string>& keysToRemove,
                                            const std::string& domain, PreferencesHost host) {
    calls_.push_back("set " + domain + " (" + hostName(host) + ")");
    auto& values = domains_[{domain, host}];
    apply(values, keysToSet, keysToRemove);
}

bool InMemoryPreferenceDomains::synchronize(const std::string& domain, PreferencesHost host) {
    calls_.push_back("sync " + domain + " (" + hostName(host) + ")");
    return !failingDomains_.contains(domain);
}

// Files.

FilePreferenceDomains::FilePreferenceDomains(std::filesystem::path root, std::string hostID)
    : root_(std::move(root)), hostID_(std::move(hostID)) {}

std::filesystem::path FilePreferenceDomains::defaultRoot(const std::string& bundleIdentifier) {
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        config = std::filesystem::path(home != nullptr ? home : "/") / ".config";
    }
    return config / bundleIdentifier / "Preferences";
}

std::string FilePreferenceDomains::currentHostID() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    if (in && std::getline(in, id) && !id.empty()) return id;
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "localhost";
}

std::filesystem::path FilePreferenceDomains::fileFor(const std::string& domain, PreferencesHost host) const {
    if (host == PreferencesHost::any) return root_ / (domain + ".json");
    return root_ / "ByHost" / (domain + "." + hostID_ + ".json");
}

FilePreferenceDomains::Cached& FilePreferenceDomains::cached(const std::string& domain, PreferencesHost host) {
    auto key = std::make_pair(domain, host);
    auto found = cache_.find(key);
    if (found == cache_.end()) found = cache_.emplace(key, Cached{readFile(fileFor(domain, host)), false}).first;
    return found->second;
}

std::optional<nlohmann::json> FilePreferenceDomains::copyValue(const std::string& key, const std::string& domain,
                                                               PreferencesHost host) {
    const auto& values = cached(domain, host).values;
    if (!values.contains(key)) return std::nullopt;
    return values.at(key);
}

void FilePreferenceDomains::setMultiple(const std::map<std::string, nlohmann::json>& keysToSet,
                                        const std::vector<std::string>& keysToRemove, const std::string& domain,
                                        PreferencesHost host) {
    auto& entry = cached(domain, host);
    apply(entry.values, keysToSet, keysToRemove);
    entry.dirty = true;
}

bool FilePreferenceDomains::synchronize(const std::string& domain, PreferencesHost host) {
    // Domain names become file names: a name that could leave the directory is refused.
    if (domain.empty() || domain.find('/') != std::string::npos || domain.starts_with(".")) return false;
    auto key = std::make_pair(domain, host);
    auto found = cache_.find(key);
    if (found == cache_.end() || !found->second.dirty) {
        cache_.erase(key);  // the next read sees what others wrote meanwhile
        return true;
    }
    const auto file = fileFor(domain, host);
    std::error_code error;
    if (found->second.values.empty()) {
        std::filesystem::remove(file, error);
        if (error) return false;
        cache_.erase(found);
        return true;
    }
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return false;
    auto temporary = file;
    temporary += ".tmp" + std::to_string(getpid());
    if (!writeDurably(temporary, found->second.values.dump(2) + "\n")) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    std::filesystem::rename(temporary, file, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    cache_.erase(found);
    return true;
}

// Suites.

namespace {

class DomainSuite final : public UserDefaultsSuite {
public:
    DomainSuite(PreferenceDomains& domains, std::string name) : domains_(domains), name_(std::move(name)) {}
    std::optional<nlohmann::json> valueForKey(const std::string& key) override {
        return domains_.copyValue(key, name_, PreferencesHost::any);
    }
    void setValue(const std::string& key, const nlohmann::json& value) override {
        domains_.setMultiple({{key, value}}, {}, name_, PreferencesHost::any);
    }
    bool synchronize() override { return domains_.synchronize(name_, PreferencesHost::any); }

private:
    PreferenceDomains& domains_;
    std::string name_;
};

}  // namespace

std::unique_ptr<UserDefaultsSuite> UserDefaultsSuites::open(const std::string& name) {
    if (refusesOpening_ || name.empty()) return nullptr;
    return std::make_unique<DomainSuite>(domains_, name);
}

}  // namespace platform
