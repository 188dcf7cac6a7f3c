/*
 * Implements two preference stores and the suites over them. InMemoryPreferenceDomains keeps each
 * domain and host's keys in a map and records every set and sync call as text.
 * FilePreferenceDomains keeps a file per domain and host. It caches what the file holds together
 * with this process's pending changes, and reads the file again when its stamp changes. On
 * synchronize it writes, restores or removes the file, and retries when another writer changed it
 * meanwhile. makeUserPreferenceDomains picks the file store when there is a config directory, and
 * each opened suite forwards to the any-host domain of its name.
 */
#include "platform/core/PreferenceDomains.h"

#include "platform/core/Log.h"
#include "platform/core/SettingsFile.h"
#include "platform/core/UserDirectories.h"

#include <fstream>

#include <unistd.h>

namespace platform {

namespace {

const char* hostName(PreferencesHost host) { return host == PreferencesHost::any ? "any host" : "current host"; }

// A non-object value, such as the null a new map entry starts as, becomes an empty object first.
// Removals run after sets, so a key named in both lists ends up removed.
void apply(nlohmann::json& values, const std::map<std::string, nlohmann::json>& keysToSet,
           const std::vector<std::string>& keysToRemove) {
    if (!values.is_object()) values = nlohmann::json::object();
    for (const auto& [key, value] : keysToSet) values[key] = value;
    for (const auto& key : keysToRemove) values.erase(key);
}

const Logger& preferencesLog() {
    static const auto* logger = new Logger(OMBRIX_BUNDLE_IDENTIFIER, "Preferences");  // never destroyed: see Log.h
    return *logger;
}

}  // namespace

// In memory.

void InMemoryPreferenceDomains::set(const std::string& domain, PreferencesHost host, const std::string& key,
                                    nlohmann::json value) {
    // operator[] creates a null entry for a new domain, and the next line turns it into an object.
    auto& values = domains_[{domain, host}];
    if (!values.is_object()) values = nlohmann::json::object();
    values[key] = std::move(value);
}

std::optional<nlohmann::json> InMemoryPreferenceDomains::value(const std::string& domain, PreferencesHost host,
                                                               const std::string& key) const {
    auto found = domains_.find({domain, host});
    // A missing domain and a missing key both give nullopt.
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
    // Recorded even when both lists are empty.
    calls_.push_back("set " + domain + " (" + hostName(host) + ")");
    auto& values = domains_[{domain, host}];
    apply(values, keysToSet, keysToRemove);
}

bool InMemoryPreferenceDomains::synchronize(const std::string& domain, PreferencesHost host) {
    calls_.push_back("sync " + domain + " (" + hostName(host) + ")");
    // Only reports failure: every change is already in domains_, so nothing is written or undone.
    return !failingDomains_.contains(domain);
}

// Files.

FilePreferenceDomains::FilePreferenceDomains(std::filesystem::path root, std::string hostID)
    : root_(std::move(root)), hostID_(std::move(hostID)) {}

std::optional<std::filesystem::path> FilePreferenceDomains::defaultRoot(const std::string& bundleIdentifier) {
    auto config = userConfigDirectory();
    if (!config) return std::nullopt;
    // For example, config dir /home/u/.config and identifier app give
    // /home/u/.config/app/Preferences.
    return *config / bundleIdentifier / "Preferences";
}

std::string FilePreferenceDomains::currentHostID() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    // Only the first line counts, and an empty one falls through to the host name.
    if (in && std::getline(in, id) && !id.empty()) return id;
    char name[256] = {};
    // The buffer is zeroed and one byte is kept back, so the name stays terminated even when it is
    // cut short. An empty name falls through to "localhost".
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "localhost";
}

// For domain app and host id abc: root/app.json for any host, root/ByHost/app.abc.json for this
// one.
std::filesystem::path FilePreferenceDomains::fileFor(const std::string& domain, PreferencesHost host) const {
    if (host == PreferencesHost::any) return root_ / (domain + ".json");
    return root_ / "ByHost" / (domain + "." + hostID_ + ".json");
}

// The first access always reads the file; later ones read it only when the stamp check finds a
// change.
FilePreferenceDomains::Cached& FilePreferenceDomains::cached(const std::string& domain, PreferencesHost host) {
    auto key = std::make_pair(domain, host);
    auto [found, inserted] = cache_.try_emplace(key);
    if (inserted || !settingsFileUnchanged(fileFor(domain, host), found->second.stamp)) read(key, found->second);
    // Marked only on the first read, so the mark stays even after the file becomes readable.
    if (inserted && found->second.unusable) unreadAtFirst_.insert(key);
    return found->second;
}

// Replaces stored with what the file holds now, then puts the pending changes over it again, so
// values is always stored plus changes.
void FilePreferenceDomains::read(const Key& key, Cached& entry) {
    const auto file = fileFor(key.first, key.second);
    auto contents = readSettingsFile(file);
    entry.stamp = contents.stamp;
    // There are bytes only when the file was actually read; a missing or unusable file gives none.
    entry.text = contents.state == SettingsFileContents::State::read ? std::optional(contents.text) : std::nullopt;
    entry.unusable = contents.state == SettingsFileContents::State::unusable;
    if (entry.unusable) {
        // Said once while the file stays as it is.
        if (contents.problem != entry.problem)
            preferencesLog().error("Cannot read the preferences at " + file.string() + ": " + contents.problem +
                                   "; they read as empty");
    } else if (!originals_.contains(key)) {
        // Taken once, at the first usable read, including when there is no file (no bytes, no
        // keys); later reads never replace it.
        originals_.emplace(key, Original{contents.state == SettingsFileContents::State::read
                                             ? std::optional(contents.text)
                                             : std::nullopt,
                                         contents.values});
    }
    entry.problem = std::move(contents.problem);
    entry.stored = std::move(contents.values);
    entry.values = entry.stored;
    // Pending changes survive a read. For example, stored {a:1,b:2} with changes {a:5, b removed}
    // gives values {a:5}.
    for (const auto& [name, value] : entry.changes) {
        if (value)
            entry.values[name] = *value;
        else
            entry.values.erase(name);
    }
}

std::optional<nlohmann::json> FilePreferenceDomains::copyValue(const std::string& key, const std::string& domain,
                                                               PreferencesHost host) {
    // May read the file again, so another writer's value for an unchanged key shows up here.
    const auto& values = cached(domain, host).values;
    auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return *found;
}

void FilePreferenceDomains::setMultiple(const std::map<std::string, nlohmann::json>& keysToSet,
                                        const std::vector<std::string>& keysToRemove, const std::string& domain,
                                        PreferencesHost host) {
    auto& entry = cached(domain, host);
    apply(entry.values, keysToSet, keysToRemove);
    // Recorded for synchronize and discardChanges. Removals are written after sets, so they agree
    // with apply when a key is in both lists.
    for (const auto& [key, value] : keysToSet) entry.changes[key] = value;
    for (const auto& key : keysToRemove) entry.changes[key] = std::nullopt;
}

// For example, "a/b" and "../x" are refused before any cache lookup or file access.
bool FilePreferenceDomains::synchronize(const std::string& domain, PreferencesHost host) {
    // Domain names become file names: a name that could leave the directory is refused.
    if (domain.empty() || domain.find('/') != std::string::npos || domain.starts_with(".")) return false;
    auto key = std::make_pair(domain, host);
    // Never read: nothing to write, and the first access reads what others wrote.
    if (!cache_.contains(key)) return true;
    // The changes over what the file holds now (read again only when it changed): a
    // change another writer undid is written again, and one the file holds already is
    // not written at all. Another writer that changes the file while it is written gets
    // its change kept: the changes go over its content, and the file is written again.
    auto& entry = cached(domain, host);
    const auto file = fileFor(domain, host);
    // Bounds the retries after a concurrent change: the fifth conflict in a row ends the loop.
    constexpr int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        if (entry.changes.empty()) return true;
        // For example, setting a to 1 when the file already holds 1: the change is dropped without
        // writing.
        if (entry.values == entry.stored) {
            entry.changes.clear();
            return true;
        }
        // A file that could not be read holds what the user put there, not what this
        // domain holds: it is never written over nor removed. The changes stay in this
        // process.
        if (entry.unusable || unreadAtFirst_.contains(key)) {
            preferencesLog().error("Not writing the preferences for " + domain + ": " + file.string() +
                                   " could not be read and is left as it is");
            return false;
        }
        // Back at what the file held when first read, the file gets those very bytes
        // again (or goes again, when there was none), not the same keys in this writer's
        // layout.
        std::optional<std::string> problem;
        std::optional<SettingsFileStamp> written;
        SettingsFileBasis text;
        auto original = originals_.find(key);
        // The values are exactly those first read: the original bytes are written back, or the
        // file is removed when there was none.
        if (original != originals_.end() && original->second.values == entry.values) {
            text = original->second.text;
            problem = text ? replaceSettingsFile(file, *text, &written, &entry.text)
                           : removeSettingsFile(file, &written, &entry.text);
        } else if (entry.values.empty()) {
            // No key left: the file is removed rather than written as an empty object.
            problem = removeSettingsFile(file, &written, &entry.text);
        } else {
            // Anything else is written as freshly formatted text.
            text = settingsFileText(entry.values);
            problem = replaceSettingsFile(file, *text, &written, &entry.text);
        }
        if (!problem) {
            entry.stored = entry.values;
            entry.stamp = written;
            // A link at the name is emptied rather than removed.
            entry.text = text || !written || !written->present ? text : std::optional<std::string>("{}\n");
            entry.changes.clear();
            return true;
        }
        // Only a concurrent change is retried; any other problem fails at once. The log shows the
        // try count when there was more than one.
        if (*problem != settingsFileChangedMeanwhile || attempt == attempts) {
            preferencesLog().error("Cannot write the preferences at " + file.string() + ": " + *problem +
                                   (attempt > 1 ? " (" + std::to_string(attempt) + " tries)" : ""));
            return false;
        }
        // Whatever its stamp says: a change within one tick may have left it as it was.
        read(key, entry);
    }
}

// Goes through cached, so this reflects the file as it is now; the first-read mark that blocks
// writing is not consulted.
bool FilePreferenceDomains::isReadable(const std::string& domain, PreferencesHost host) {
    return !cached(domain, host).unusable;
}

void FilePreferenceDomains::discardChanges(const std::vector<std::string>& keys, const std::string& domain,
                                           PreferencesHost host) {
    auto& entry = cached(domain, host);
    for (const auto& name : keys) {
        // Keys without a pending change are skipped; the others return to their stored value, or
        // disappear when the file lacks them.
        if (entry.changes.erase(name) == 0) continue;
        if (auto stored = entry.stored.find(name); stored != entry.stored.end())
            entry.values[name] = *stored;
        else
            entry.values.erase(name);
    }
}

std::unique_ptr<PreferenceDomains> makeUserPreferenceDomains(const std::string& bundleIdentifier) {
    if (auto root = FilePreferenceDomains::defaultRoot(bundleIdentifier))
        return std::make_unique<FilePreferenceDomains>(*root, FilePreferenceDomains::currentHostID());
    preferencesLog().error("No home directory found: the preferences live in memory only and are not saved");
    // Every domain then lives only in this object, and synchronize succeeds unless made to fail.
    return std::make_unique<InMemoryPreferenceDomains>();
}

// Suites.

namespace {

class DomainSuite final : public UserDefaultsSuite {
public:
    // Holds a reference, so the domains must outlive the suite.
    DomainSuite(PreferenceDomains& domains, std::string name) : domains_(domains), name_(std::move(name)) {}
    std::optional<nlohmann::json> valueForKey(const std::string& key) override {
        return domains_.copyValue(key, name_, PreferencesHost::any);
    }
    void setValue(const std::string& key, const nlohmann::json& value) override {
        // Each call is its own change and stays pending until synchronize.
        domains_.setMultiple({{key, value}}, {}, name_, PreferencesHost::any);
    }
    bool synchronize() override { return domains_.synchronize(name_, PreferencesHost::any); }

private:
    PreferenceDomains& domains_;
    std::string name_;
};

}  // namespace

std::unique_ptr<UserDefaultsSuite> UserDefaultsSuites::open(const std::string& name) {
    // An empty name is refused, and so is every name while opening is refused.
    if (refusesOpening_ || name.empty()) return nullptr;
    return std::make_unique<DomainSuite>(domains_, name);
}

}  // namespace platform
