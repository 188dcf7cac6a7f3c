/*
 * Finds the user's home and settings directories, from the environment first and from the password
 * database for the home when the environment names none. userConfigDirectory takes
 * $XDG_CONFIG_HOME when privateDirectory accepts it; otherwise it takes .config under the home,
 * but only when the home itself passes the same check.
 */
#include "platform/core/UserDirectories.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// An absolute path that is not a directory every user may write to; one that is not
// there yet is made later, by the user.
std::optional<std::filesystem::path> privateDirectory(const char* path) {
    if (path == nullptr || path[0] != '/') return std::nullopt;
    struct stat status {};
    // A path that stat cannot read, such as one not there yet, passes. Only an existing path with
    // the world-write bit set is refused, and that bit alone is tested.
    if (::stat(path, &status) == 0 && (status.st_mode & S_IWOTH) != 0) return std::nullopt;
    return std::filesystem::path(path);
}

std::optional<std::filesystem::path> passwordDatabaseHome() {
    // sysconf gives -1 when it sets no limit, hence 4096. On ERANGE the buffer doubles (4096,
    // 8192, ...) until it reaches 1 MiB; an ERANGE at that size ends the loop and gives nothing.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // found is null with error 0 when the user has no entry.
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> userHomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
    return passwordDatabaseHome();
}

std::optional<std::filesystem::path> userConfigDirectory() {
    if (auto config = privateDirectory(std::getenv("XDG_CONFIG_HOME"))) return config;
    // The home is checked, not the .config under it, which may not exist yet.
    if (auto home = userHomeDirectory(); home && privateDirectory(home->c_str())) return *home / ".config";
    return std::nullopt;
}

}  // namespace platform
