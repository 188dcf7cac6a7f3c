#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// No settings file is anywhere near this size: a larger one is not read at all, so a
// huge or sparse file neither holds the main thread nor fills the memory.
inline constexpr std::uint64_t maxSettingsFileSize = 1024 * 1024;

// Nor does any nest anywhere near this deep (input-source entries nest three levels).
// Copying, comparing and writing a JSON value recurse once per level, a few hundred bytes
// of stack each: a file nested deeper is not used, so no value we hold ever comes near
// what a stack takes (tens of thousands of levels on the main thread's 8 MiB).
inline constexpr std::size_t maxSettingsFileDepth = 512;

// One version of what is at a settings file's name, as stat(2) sees it through links: a
// file replaced, changed in place or put at the name by a changed link has another stamp.
struct SettingsFileStamp {
    bool present = false;  // false: nothing there (or a link to nothing)
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const SettingsFileStamp&) const = default;
};

// What is at the name now; nothing when that cannot be told.
std::optional<SettingsFileStamp> settingsFileStamp(const std::filesystem::path& file);

// Whether what had this stamp is still what is at the name: one stat, no read. A missing
// stamp never matches.
bool settingsFileUnchanged(const std::filesystem::path& file, const std::optional<SettingsFileStamp>& stamp);

// What reading a JSON settings file found. A settings file is used only when it is a
// readable regular file of at most maxSettingsFileSize bytes holding one object nested at
// most maxSettingsFileDepth deep, or a link to one; anything else at its name (a
// directory, a FIFO, a device, a link to nothing, a file that is too large or too deep or
// cannot be read or parsed) is the user's and is left alone. A link is followed only where
// the user alone could have made it: not in a directory another user owns, nor in a
// world-writable sticky one such as /tmp.
struct SettingsFileContents {
    enum class State { missing, read, unusable };
    State state = State::missing;
    nlohmann::json values = nlohmann::json::object();  // the file's keys; empty unless read
    std::string text;                                  // the file's bytes when read
    std::string problem;                               // why an unusable file could not be used
    // The stamp of what was found, for telling later whether it changed. None when that
    // cannot be told: a file changed within the last clock ticks may change again
    // without a new stamp (timestamps move by ticks), so it is read again next time.
    std::optional<SettingsFileStamp> stamp;
};

// Reads the file without ever waiting: it is opened non-blocking (a FIFO with no writer
// does not hold the caller up), and read only when it turns out to be a regular file
// small enough to be a settings file.
SettingsFileContents readSettingsFile(const std::filesystem::path& file);

// The text a settings file holds for the values: indented for people to read, or
// compact when only that stays within maxSettingsFileSize. Text that is not UTF-8 is
// written with U+FFFD in place of its ill-formed bytes.
std::string settingsFileText(const nlohmann::json& values);

// What a new content for a settings file was computed from: the bytes the file held
// (nothing: there was no file).
using SettingsFileBasis = std::optional<std::string>;

// Why a write given its basis was not done: the file no longer holds the basis.
extern const char* const settingsFileChangedMeanwhile;

// Puts the text in place of the file: written whole to a new file beside it, flushed to
// the disk, then renamed over it, so no reader ever sees part of it. The new file has no
// name while it is written where the filesystem allows (O_TMPFILE), so a killed process
// leaves none behind; elsewhere, the ones of processes that no longer run are removed
// before the next write. A link at the name stays (where it may be followed, see above):
// the file it leads to is replaced in its own directory and keeps its permissions.
// Refused when what is at the name is not a regular file or a link to one, and for a
// text larger than maxSettingsFileSize (no reader would take it). With a basis, the
// file is read again once the new one is on the disk, right before the rename: when it
// no longer holds the basis byte for byte, another writer changed it meanwhile, and the
// new file is dropped (settingsFileChangedMeanwhile) for the caller to merge again. The
// bytes, not the stamp: a change in place to the same size within one tick of the file's
// times (a second on some filesystems) leaves the stamp as it was. A change between that
// read and the rename itself is still lost: no lock is shared with other writers. The
// reason when it was not done; `written`, when given, gets the stamp of the file written.
std::optional<std::string> replaceSettingsFile(const std::filesystem::path& file, const std::string& text,
                                               std::optional<SettingsFileStamp>* written = nullptr,
                                               const SettingsFileBasis* basis = nullptr);

// Removes the file, but only a regular file (a missing one is fine). A link is never
// removed: the file it leads to is left holding an empty object instead. With a basis,
// as above: the file is removed only while it holds the basis. The reason when it was
// not done; `left`, when given, gets the stamp of what is left at the name.
std::optional<std::string> removeSettingsFile(const std::filesystem::path& file,
                                              std::optional<SettingsFileStamp>* left = nullptr,
                                              const SettingsFileBasis* basis = nullptr);

// Runs where a basis is checked, right before the rename or removal (tests: another
// writer's change at the worst moment). Nothing runs when none is set.
void setSettingsFileCheckHookForTesting(std::function<void(const std::filesystem::path&)> hook);

}  // namespace platform
