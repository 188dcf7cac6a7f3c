#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/SettingsFile.h"

namespace platform {

// A persistent defaults domain: typed values (booleans, numbers, strings, arrays and
// objects, as JSON) under string keys, kept in one JSON file. Every write is saved at
// once (written to a temporary file, then renamed), so values persist after the program
// ends; a write that changes no value leaves the file alone. Another writer's change
// to the file made while a save writes it is kept: the save goes over it (see
// replaceSettingsFile). A link at the file's name
// stays a link: the file it leads to gets the new content. Anything at the name that is
// not a readable settings file holding one object (see SettingsFile.h) reads as an empty
// domain, with a log line, and is never written over: writes are then not saved.
// The file is read once and kept in memory: an access only looks at the file's stamp
// (one stat) and reads it again when another writer changed it. Without a file (an
// empty path) the domain lives in memory only. Safe from any thread.
class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);

    void setBool(const std::string& key, bool value);
    void setValue(const std::string& key, const nlohmann::json& value);
    // Sets every key of the object to its value with one read and at most one write of
    // the file; nothing is written when each key holds its value already.
    void setValues(const nlohmann::json& values);
    void remove(const std::string& key);

    std::optional<bool> boolForKey(const std::string& key) const;
    std::optional<nlohmann::json> valueForKey(const std::string& key) const;

    const std::filesystem::path& file() const { return file_; }

    // The application's own domain: <config dir>/<bundle identifier>/UserDefaults.json,
    // the config dir being that of userConfigDirectory; in memory only, with a log line,
    // when there is none.
    static UserDefaults& standard();
    // Points the standard domain at another file (tests).
    static void setStandardFile(const std::filesystem::path& file);
    static std::optional<std::filesystem::path> standardFileFor(const std::string& bundleIdentifier);

private:
    // The file's keys, read again only when the file changed; nothing when the file is
    // there but cannot be used.
    const std::optional<nlohmann::json>& load() const;
    // What the change makes of the keys the file holds (nothing: no change) is saved;
    // when another writer changes the file meanwhile, over its new content.
    void update(const std::function<std::optional<nlohmann::json>(const nlohmann::json&)>& change);
    // False when another writer changed the file since it was read: nothing was saved.
    bool save(nlohmann::json values);
    void refuseSaving() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable std::optional<nlohmann::json> values_;    // what load() gives
    mutable std::optional<SettingsFileStamp> stamp_;  // of what values_ came from
    mutable SettingsFileBasis text_;                  // the bytes values_ came from (none: no file)
    mutable std::string reportedProblem_;             // the last problem with the file that was logged
};

}  // namespace platform
