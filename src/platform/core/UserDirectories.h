#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The user's home directory: $HOME when it is an absolute path, else the home the
// password database gives the user (what GLib does too). Nothing when neither names one,
// so nothing is ever put relative to the working directory.
std::optional<std::filesystem::path> userHomeDirectory();

// Where the user's settings go: $XDG_CONFIG_HOME when it is an absolute path, else .config
// in the home directory. A directory that every user may write to (such as /tmp) is never
// taken: another user could have put anything there. Nothing when no such directory is
// found; the settings then live in memory only.
std::optional<std::filesystem::path> userConfigDirectory();

}  // namespace platform
