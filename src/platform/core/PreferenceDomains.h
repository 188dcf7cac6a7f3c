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
};

// Preference domains in memory, for tests: domains can be filled and read directly and
// synchronising a domain can be made to fail.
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

private:
    std::map<std::pair<std::string, PreferencesHost>, nlohmann::json> domains_;
    std::set<std::string> failingDomains_;
    std::vector<std::string> calls_;
};

// Preference domains kept as per-user files, one per domain and one per domain and
// host, like the Mac keeps them under Preferences and Preferences/ByHost:
//   <root>/<domain>.json                   the keys for any host
//   <root>/ByHost/<domain>.<host id>.json  the keys for this computer
// A file is written whole (to a temporary file, then renamed) when its domain is
// synchronised with changed keys, and removed when the domain has no key left. Once the
// domain holds again what its file held when first read, the file gets its own bytes back.
// A file that is not a readable regular file holding one object reads as an empty domain
// and is never written nor removed: synchronising changes to it fails, and they stay in
// this object.
class FilePreferenceDomains final : public PreferenceDomains {
public:
    FilePreferenceDomains(std::filesystem::path root, std::string hostID);

    // <config dir>/<bundle identifier>/Preferences, the config dir being $XDG_CONFIG_HOME
    // or ~/.config.
    static std::filesystem::path defaultRoot(const std::string& bundleIdentifier);
    // This computer's id: /etc/machine-id, else the host name.
    static std::string currentHostID();

    std::filesystem::path fileFor(const std::string& domain, PreferencesHost host) const;

    std::optional<nlohmann::json> copyValue(const std::string& key, const std::string& domain,
                                            PreferencesHost host) override;
    void setMultiple(const std::map<std::string, nlohmann::json>& keysToSet,
                     const std::vector<std::string>& keysToRemove, const std::string& domain,
                     PreferencesHost host) override;
    bool synchronize(const std::string& domain, PreferencesHost host) override;

private:
    using Key = std::pair<std::string, PreferencesHost>;
    struct Cached {
        nlohmann::json values;
        nlohmann::json stored;  // what the file held when read
        bool dirty = false;
        bool unusable = false;  // the file could not be read: never written
    };
    // What a usable file held when this object first read it: its bytes (none when
    // there was no file) and its keys.
    struct Original {
        std::optional<std::string> text;
        nlohmann::json values;
    };
    Cached& cached(const std::string& domain, PreferencesHost host);

    std::filesystem::path root_;
    std::string hostID_;
    std::map<Key, Cached> cache_;
    std::map<Key, Original> originals_;
};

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
