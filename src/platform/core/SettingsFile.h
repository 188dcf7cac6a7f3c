#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// What reading a JSON settings file found. A settings file is used only when it is a
// readable regular file holding one object; anything else at its name (a directory, a
// FIFO, a device, a file that cannot be read or parsed) is the user's and is left alone.
struct SettingsFileContents {
    enum class State { missing, read, unusable };
    State state = State::missing;
    nlohmann::json values = nlohmann::json::object();  // the file's keys; empty unless read
    std::string text;                                  // the file's bytes when read
    std::string problem;                               // why an unusable file could not be used
};

// Reads the file without ever waiting: it is opened non-blocking (a FIFO with no writer
// does not hold the caller up) and read only when it turns out to be a regular file.
SettingsFileContents readSettingsFile(const std::filesystem::path& file);

// Puts the text in place of the file: written whole to a new file beside it, flushed to
// the disk, then renamed over it, so no reader ever sees part of it. Refused when what is
// at the name is not a regular file. The reason when it was not done.
std::optional<std::string> replaceSettingsFile(const std::filesystem::path& file, const std::string& text);

// Removes the file, but only a regular file (a missing one is fine). The reason when it
// was not done.
std::optional<std::string> removeSettingsFile(const std::filesystem::path& file);

}  // namespace platform
