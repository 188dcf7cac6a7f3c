#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/SettingsFile.h"

namespace platform {

// Which host's preferences of the current user: those that hold on every host, or
// those of this computer only.
enum class PreferencesHost { any, current };

// Per-user preference domains, one set of keys per domain and host. Values are
// property-list values (booleans, numbers, strings, arrays, objects), held as JSON.
// Changes are kept until the domain is synchronised. Main thread only.
class PreferenceDomains {
public:
    virtual ~PreferenceDomains() = default;

    virtual std::optional<nlohmann::json> copyValue(const std::string& key, const std::string& domain,
                                                    PreferencesHost host) = 0;
    // Sets the given keys and removes the others named, in one step.
    virtual void setMultiple(const std::map<std::string, nlohmann::json>& keysToSet,
                             const std::vector<std::string>& keysToRemove, const std::string& domain,
                             PreferencesHost host) = 0;
    // Makes the domain's changes durable and reads changes made by others. False when
    // that failed.
    virtual bool synchronize(const std::string& domain, PreferencesHost host) = 0;
    // Whether the domain's keys could be read: false when its store is there but cannot be
    // used, so what it holds is not known (the domain then reads as empty).
    virtual bool isReadable(const std::string& domain, PreferencesHost host) = 0;
    // Drops this process's changes to the keys that are not durable yet: the keys read
    // again what the store holds.
    virtual void discardChanges(const std::vector<std::string>& keys, const std::string& domain,
                                PreferencesHost host) = 0;
};

// Preference domains in memory, for tests and for a user without a home directory:
// domains can be filled and read directly and synchronising a domain can be made to fail.
// Every change is in the store at once, so there is nothing to discard.
class InMemoryPreferenceDomains final : public PreferenceDomains {
public:
    void set(const std::string& domain, PreferencesHost host, const std::string& key, nlohmann::json value);
    std::optional<nlohmann::json> value(const std::string& domain, PreferencesHost host, const std::string& key) const;
    // All keys of a domain and host (an empty object when it has none).
    nlohmann::json values(const std::string& domain, PreferencesHost host) const;
    void failSynchronize(const std::string& domain, bool fail = true);
    // Every setMultiple and synchronize in call order: "set <domain>", "sync <domain>".
    const std::vector<std::string>& calls() const { return calls_; }

    std::optional<nlohmann::json> copyValue(const std::string& key, const std::string& domain,
                                            PreferencesHost host) override;
    void setMultiple(const std::map<std::string, nlohmann::json>& keysToSet,
                     const std::vector<std::string>& keysToRemove, const std::string& domain,
                     PreferencesHost host) override;
    bool synchronize(const std::string& domain, PreferencesHost host) override;
    bool isReadable(const std::string&, PreferencesHost) override { return true; }
    void discardChanges(const std::vector<std::string>&, const std::string&, PreferencesHost) override {}

private:
    std::map<std::pair<std::string, PreferencesHost>, nlohmann::json> domains_;
    std::set<std::string> failingDomains_;
    std::vector<std::string> calls_;
};

// Preference domains kept as per-user files, one per domain and one per domain and
// host, like the Mac keeps them under Preferences and Preferences/ByHost:
//   <root>/<domain>.json                   the keys for any host
//   <root>/ByHost/<domain>.<host id>.json  the keys for this computer
// A domain's file is read once and kept in memory; each access looks at the file's stamp
// (one stat) and reads it again only when another writer changed it. Changes are kept
// as keys set and removed; synchronising puts them over what the file holds now and
// writes the file whole (to a temporary file, then renamed) when that differs from it,
// or removes the file when the domain has no key left. Keys this process did not change
// keep what other writers gave them: right before the rename the file is read again, and
// when another writer changed it meanwhile the changes are put over its new content
// (a few times at most; then the other writer's file stays, and synchronising fails). Once the domain holds again what its file held when
// first read, the file gets its own bytes back. A link at the name stays a link (the file
// it leads to is written, and emptied instead of removed). A file that is not a readable
// settings file holding one object (see SettingsFile.h) reads as an empty domain and is
// never written nor removed: synchronising changes to it fails, and they stay in this
// object. So does a file that could not be read when this object first read it, even once
// it can be: what it held before the changes is not known, so nothing could be put back.
class FilePreferenceDomains final : public PreferenceDomains {
public:
    FilePreferenceDomains(std::filesystem::path root, std::string hostID);

    // <config dir>/<bundle identifier>/Preferences, the config dir being that of
    // userConfigDirectory; nothing when there is none.
    static std::optional<std::filesystem::path> defaultRoot(const std::string& bundleIdentifier);
    // This computer's id: /etc/machine-id, else the host name.
    static std::string currentHostID();

    std::filesystem::path fileFor(const std::string& domain, PreferencesHost host) const;

    std::optional<nlohmann::json> copyValue(const std::string& key, const std::string& domain,
                                            PreferencesHost host) override;
    void setMultiple(const std::map<std::string, nlohmann::json>& keysToSet,
                     const std::vector<std::string>& keysToRemove, const std::string& domain,
                     PreferencesHost host) override;
    bool synchronize(const std::string& domain, PreferencesHost host) override;
    bool isReadable(const std::string& domain, PreferencesHost host) override;
    void discardChanges(const std::vector<std::string>& keys, const std::string& domain,
                        PreferencesHost host) override;

private:
    using Key = std::pair<std::string, PreferencesHost>;
    struct Cached {
        nlohmann::json stored = nlohmann::json::object();  // what the file holds, as last read or written
        nlohmann::json values = nlohmann::json::object();  // stored with the changes below put over it
        // Keys set (to the value) or removed (no value) and not yet synchronised.
        std::map<std::string, std::optional<nlohmann::json>> changes;
        std::optional<SettingsFileStamp> stamp;  // of what stored came from
        SettingsFileBasis text;                  // the bytes stored came from (none: no file)
        bool unusable = false;                   // the file could not be read: never written
        std::string problem;                     // why, as last logged
    };
    // What a usable file held when this object first read it: its bytes (none when
    // there was no file) and its keys.
    struct Original {
        std::optional<std::string> text;
        nlohmann::json values;
    };
    // The domain as the file holds it now, with this object's changes over it.
    Cached& cached(const std::string& domain, PreferencesHost host);
    void read(const Key& key, Cached& entry);

    std::filesystem::path root_;
    std::string hostID_;
    std::map<Key, Cached> cache_;
    std::map<Key, Original> originals_;
    std::set<Key> unreadAtFirst_;  // domains whose file could not be read the first time: never written
};

// The user's preference domains: files under defaultRoot, or in memory only, with a log
// line, when the user has no home directory.
std::unique_ptr<PreferenceDomains> makeUserPreferenceDomains(const std::string& bundleIdentifier);

// The user defaults of a named suite: the suite's preference domain for any host.
class UserDefaultsSuite {
public:
    virtual ~UserDefaultsSuite() = default;
    virtual std::optional<nlohmann::json> valueForKey(const std::string& key) = 0;
    virtual void setValue(const std::string& key, const nlohmann::json& value) = 0;
    virtual bool synchronize() = 0;
};

// Opens suites over a set of preference domains, so what a suite writes is what the
// domain holds. Opening can be refused (tests).
class UserDefaultsSuites {
public:
    explicit UserDefaultsSuites(PreferenceDomains& domains) : domains_(domains) {}
    // Nothing when the suite cannot be opened.
    std::unique_ptr<UserDefaultsSuite> open(const std::string& name);
    void setRefusesOpening(bool refuses) { refusesOpening_ = refuses; }

private:
    PreferenceDomains& domains_;
    bool refusesOpening_ = false;
};

}  // namespace platform
