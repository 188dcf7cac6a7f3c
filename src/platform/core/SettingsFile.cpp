#include "platform/core/SettingsFile.h"

#include "platform/core/JsonNesting.h"
#include "platform/core/Utf8.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace platform {

namespace {

std::string describeErrno(int error) { return std::generic_category().message(error); }

std::string describeType(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a directory";
    if (S_ISFIFO(mode)) return "it is a FIFO";
    if (S_ISSOCK(mode)) return "it is a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
    return "it is not a regular file";
}

const char* const linkToNothing = "it is a link to a missing file";
const char* const linkOfAnotherUser = "it is a link in a directory where another user could have made it";

// Whether a link in the directory can only be the user's own: never in a directory that
// another user owns, nor in one where every user may add names (world-writable and
// sticky, as /tmp; the kernel's protected_symlinks stops such links there too). Followed,
// a link planted there would make us read or write wherever its maker chose.
bool linksMayBeFollowedIn(const std::filesystem::path& file) {
    const auto directory = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0 || status.st_uid != ::geteuid()) return false;
    return (status.st_mode & (S_IWOTH | S_ISVTX)) != (S_IWOTH | S_ISVTX);
}

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

SettingsFileStamp stampOf(const struct stat& status) {
    SettingsFileStamp stamp;
    stamp.present = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.mode = status.st_mode;
    stamp.size = status.st_size;
    stamp.modifiedNs = nanoseconds(status.st_mtim);
    stamp.changedNs = nanoseconds(status.st_ctim);
    return stamp;
}

// File times move by clock ticks: a file changed less than a few ticks before it was
// read may be changed again, in place and to the same size, without a new stamp. Such a
// stamp is not kept, so the file is read again next time.
std::optional<SettingsFileStamp> settledStamp(const struct stat& status) {
    constexpr std::int64_t ticks = 20'000'000;  // 20 ms: several ticks at any usual HZ
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto age = nanoseconds(now) - nanoseconds(status.st_ctim);
    if (age < ticks && age > -ticks) return std::nullopt;
    return stampOf(status);
}

// Where a write for the name goes: the name itself, or for a link (a dotfile the user
// keeps linked on purpose) the file it leads to, so the link stays. A link to nothing
// is not followed: writing would create a file the user never had.
std::optional<std::string> writeTarget(const std::filesystem::path& file, std::filesystem::path& target,
                                       bool& linked) {
    target = file;
    linked = false;
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) return errno == ENOENT ? std::nullopt : std::optional(describeErrno(errno));
    if (!S_ISLNK(status.st_mode)) return std::nullopt;
    if (!linksMayBeFollowedIn(file)) return std::string(linkOfAnotherUser);
    char* resolved = ::realpath(file.c_str(), nullptr);
    if (resolved == nullptr) return errno == ENOENT ? std::string(linkToNothing) : describeErrno(errno);
    target = resolved;
    std::free(resolved);
    linked = true;
    return std::nullopt;
}

// Why what is at the name may not be replaced or removed, if anything is there that is
// not a regular file. The file's permissions are noted for the file that takes its place.
std::optional<std::string> notReplaceable(const std::filesystem::path& file, mode_t* permissions = nullptr) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    if (!S_ISREG(status.st_mode)) return describeType(status.st_mode);
    if (permissions != nullptr) *permissions = status.st_mode & 07777;
    return std::nullopt;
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
// follows never exposes a partly written file. The errno of the failure, or 0; `inode`
// gets the new file's. The descriptor stays open.
int fill(int fd, const std::string& text, mode_t permissions, ino_t& inode) {
    if (permissions != 0600 && ::fchmod(fd, permissions) != 0) return errno;
    std::size_t written = 0;
    while (written < text.size()) {
        auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno;
    inode = status.st_ino;
    return ::fsync(fd) == 0 ? 0 : errno;
}

int writeNamed(const std::filesystem::path& file, const std::string& text, mode_t permissions, ino_t& inode) {
    int fd = createExclusively(file);
    if (fd < 0) return errno;
    int error = fill(fd, text, permissions, inode);
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

// Gives the unnamed file the name, which must be free. With the descriptor alone where
// the kernel lets us, else through /proc/self/fd.
bool linkUnnamed(int fd, const std::filesystem::path& file) {
    if (::linkat(fd, "", AT_FDCWD, file.c_str(), AT_EMPTY_PATH) == 0) return true;
    const auto path = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Writes the new file for `file` (the name it gets is `file` itself), flushed to the
// disk. Where the filesystem has unnamed files (O_TMPFILE), it has no name while it is
// written and gets it only once complete: a process killed meanwhile leaves nothing
// behind. Elsewhere it is written under its name. The errno of the failure, or 0.
int writeDurably(const std::filesystem::path& file, const std::string& text, mode_t permissions, ino_t& inode) {
    int fd = ::open(file.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return writeNamed(file, text, permissions, inode);
    if (int error = fill(fd, text, permissions, inode); error != 0) {
        ::close(fd);
        return error;
    }
    // A leftover of an earlier run with our process id gives way: the name is taken again.
    bool linked = linkUnnamed(fd, file) || (errno == EEXIST && ::unlink(file.c_str()) == 0 && linkUnnamed(fd, file));
    ::close(fd);
    // Without a way to name it (no /proc), the new file is written under its name.
    return linked ? 0 : writeNamed(file, text, permissions, inode);
}

// Removes what a write of ours killed half-way left beside the target: <name>.tmp<pid> of
// a process that no longer runs, a regular file of this user. The one of a process that
// still runs is a write in flight, and ours is taken care of when it is made.
void removeStaleTemporaries(const std::filesystem::path& target) {
    const auto prefix = target.filename().string() + ".tmp";
    DIR* directory = ::opendir(target.parent_path().c_str());
    if (directory == nullptr) return;
    while (const auto* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        const auto digits = name.substr(prefix.size());
        const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) continue;
        pid_t pid = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc() || pid <= 0 ||
            pid == ::getpid())
            continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat status {};
        if (::fstatat(::dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
            continue;
        ::unlinkat(::dirfd(directory), entry->d_name, 0);
    }
    ::closedir(directory);
}

// Why the text is not a settings file's, or nothing when it holds one object, which
// `values` then gets. Each reason is its own, so the log says what to mend; positions
// count bytes from 1, as editors do.
std::optional<std::string> parseSettingsText(const std::string& text, nlohmann::json& values) {
    if (text.empty()) return "it is empty";
    // The parser takes a NUL for the end of its input and would accept what comes before.
    if (auto nul = text.find('\0'); nul != std::string::npos)
        return "it holds a NUL byte at byte " + std::to_string(nul + 1);
    if (auto bad = firstIllFormedUtf8(text); bad != std::string::npos)
        return "it holds a byte that is not UTF-8 at byte " + std::to_string(bad + 1);
    if (jsonNestsDeeperThan(text, maxSettingsFileDepth))
        return "it nests deeper than a settings file may (more than " + std::to_string(maxSettingsFileDepth) +
               " levels)";
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        // Not its message: that quotes the text, which may be a megabyte of the file.
        return "it is not valid JSON: a syntax error at byte " + std::to_string(error.byte);
    } catch (const nlohmann::json::out_of_range&) {
        return "it holds a number beyond the range of a double";
    } catch (const nlohmann::json::exception&) {
        return "it is not valid JSON";
    }
    if (!parsed.is_object()) return std::string("it holds a JSON ") + parsed.type_name() + ", not an object";
    values = std::move(parsed);
    return std::nullopt;
}

std::function<void(const std::filesystem::path&)>& checkHook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

// Whether the file at `target` (no link followed) holds the basis now: the same bytes,
// or no file when the basis is none. Anything that cannot be read as a settings file
// does not.
bool holdsBasis(const std::filesystem::path& target, const SettingsFileBasis& basis) {
    int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT && !basis;
    struct stat status {};
    bool same = basis && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                static_cast<std::uint64_t>(status.st_size) == basis->size();
    std::size_t offset = 0;
    char buffer[8192];
    while (same) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            same = n == 0 && offset == basis->size();
            break;
        }
        const auto count = static_cast<std::size_t>(n);
        same = count <= basis->size() - offset && basis->compare(offset, count, buffer, count) == 0;
        offset += count;
    }
    ::close(fd);
    return same;
}

}  // namespace

const char* const settingsFileChangedMeanwhile = "another writer changed it meanwhile";

void setSettingsFileCheckHookForTesting(std::function<void(const std::filesystem::path&)> hook) {
    checkHook() = std::move(hook);
}

std::optional<SettingsFileStamp> settingsFileStamp(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0) return stampOf(status);
    if (errno != ENOENT) return std::nullopt;
    // Nothing there, or a link to nothing: the link itself tells the two apart.
    SettingsFileStamp nothing;
    if (::lstat(file.c_str(), &status) == 0) {
        nothing.device = status.st_dev;
        nothing.inode = status.st_ino;
        nothing.mode = status.st_mode;
    }
    return nothing;
}

bool settingsFileUnchanged(const std::filesystem::path& file, const std::optional<SettingsFileStamp>& stamp) {
    return stamp && settingsFileStamp(file) == stamp;
}

SettingsFileContents readSettingsFile(const std::filesystem::path& file) {
    SettingsFileContents contents;
    const bool followLinks = linksMayBeFollowedIn(file);
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int error = errno;
        struct stat status {};
        if (error == ENOENT) {
            contents.stamp = settingsFileStamp(file);
            if (!contents.stamp || !S_ISLNK(contents.stamp->mode)) return contents;
            contents.state = SettingsFileContents::State::unusable;
            contents.problem = linkToNothing;
            return contents;
        }
        contents.state = SettingsFileContents::State::unusable;
        contents.problem = error == ELOOP && !followLinks ? linkOfAnotherUser : describeErrno(error);
        if (::stat(file.c_str(), &status) == 0) contents.stamp = settledStamp(status);
        return contents;
    }
    contents.state = SettingsFileContents::State::unusable;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        contents.problem = describeErrno(errno);
    } else if (contents.stamp = settledStamp(status); !S_ISREG(status.st_mode)) {
        contents.problem = describeType(status.st_mode);
    } else if (static_cast<std::uint64_t>(status.st_size) > maxSettingsFileSize) {
        contents.problem = "it is larger than a settings file may be (" + std::to_string(status.st_size) +
                           " bytes, at most " + std::to_string(maxSettingsFileSize) + ")";
    } else {
        std::string text;
        text.reserve(static_cast<std::size_t>(status.st_size));
        char buffer[8192];
        while (true) {
            auto n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                contents.problem = describeErrno(errno);
                break;
            }
            if (n == 0) {
                if (auto problem = parseSettingsText(text, contents.values)) {
                    contents.problem = std::move(*problem);
                } else {
                    contents.state = SettingsFileContents::State::read;
                    contents.text = std::move(text);
                }
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
            // Grown since it was looked at: still never read past the limit.
            if (text.size() > maxSettingsFileSize) {
                contents.problem = "it is larger than a settings file may be (at most " +
                                   std::to_string(maxSettingsFileSize) + " bytes)";
                contents.stamp.reset();
                break;
            }
        }
    }
    ::close(fd);
    return contents;
}

std::string settingsFileText(const nlohmann::json& values) {
    // Text that is not UTF-8 (a name from the display, say) would make the writer throw:
    // its bytes are written as U+FFFD instead.
    constexpr auto replace = nlohmann::json::error_handler_t::replace;
    auto text = values.dump(2, ' ', false, replace) + "\n";
    if (text.size() <= maxSettingsFileSize) return text;
    return values.dump(-1, ' ', false, replace) + "\n";
}

std::optional<std::string> replaceSettingsFile(const std::filesystem::path& file, const std::string& text,
                                               std::optional<SettingsFileStamp>* written,
                                               const SettingsFileBasis* basis) {
    if (written != nullptr) written->reset();
    if (text.size() > maxSettingsFileSize)
        return "the new content is larger than a settings file may be (" + std::to_string(text.size()) +
               " bytes, at most " + std::to_string(maxSettingsFileSize) + ")";
    std::filesystem::path target;
    bool linked = false;
    if (auto problem = writeTarget(file, target, linked)) return problem;
    // A file that is replaced keeps its permissions; a new one is the user's alone.
    mode_t permissions = 0600;
    if (auto problem = notReplaceable(target, &permissions)) return problem;
    if (!linked) {
        std::error_code error;
        std::filesystem::create_directories(target.parent_path(), error);
        if (error) return error.message();
    }
    removeStaleTemporaries(target);
    auto temporary = target;
    temporary += ".tmp" + std::to_string(::getpid());
    ino_t inode = 0;
    if (int failed = writeDurably(temporary, text, permissions, inode); failed != 0) {
        ::unlink(temporary.c_str());
        return describeErrno(failed);
    }
    // Last look before the rename: writing and flushing the new file takes long enough
    // for another writer to come in, and its change is not to be overwritten.
    if (checkHook()) checkHook()(target);
    if (basis != nullptr && !holdsBasis(target, *basis)) {
        ::unlink(temporary.c_str());
        return std::string(settingsFileChangedMeanwhile);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int renamed = errno;
        ::unlink(temporary.c_str());
        return describeErrno(renamed);
    }
    // What the name leads to now is what was written, unless another writer came in
    // between: then no stamp, and the file is read again.
    if (written != nullptr)
        if (auto stamp = settingsFileStamp(file); stamp && stamp->present && stamp->inode == inode) *written = stamp;
    return std::nullopt;
}

std::optional<std::string> removeSettingsFile(const std::filesystem::path& file,
                                              std::optional<SettingsFileStamp>* left,
                                              const SettingsFileBasis* basis) {
    if (left != nullptr) left->reset();
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        return replaceSettingsFile(file, "{}\n", left, basis);
    if (auto problem = notReplaceable(file)) return problem;
    if (checkHook()) checkHook()(file);
    if (basis != nullptr && !holdsBasis(file, *basis)) return std::string(settingsFileChangedMeanwhile);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return describeErrno(errno);
    if (left != nullptr) *left = settingsFileStamp(file);
    return std::nullopt;
}

}  // namespace platform
