#include "platform/core/SettingsFile.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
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

// Why what is at the name may not be replaced or removed, if anything is there that is
// not a regular file (a link to a regular file counts as one). The file's permissions
// are noted for the file that takes its place.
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
// follows never exposes a partly written file. The errno of the failure, or 0.
int writeDurably(const std::filesystem::path& file, const std::string& text, mode_t permissions) {
    int fd = createExclusively(file);
    if (fd < 0) return errno;
    if (permissions != 0600 && ::fchmod(fd, permissions) != 0) {
        int error = errno;
        ::close(fd);
        return error;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return error;
        }
        written += static_cast<std::size_t>(n);
    }
    int error = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

}  // namespace

SettingsFileContents readSettingsFile(const std::filesystem::path& file) {
    SettingsFileContents contents;
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return contents;
        contents.state = SettingsFileContents::State::unusable;
        contents.problem = describeErrno(errno);
        return contents;
    }
    contents.state = SettingsFileContents::State::unusable;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        contents.problem = describeErrno(errno);
    } else if (!S_ISREG(status.st_mode)) {
        contents.problem = describeType(status.st_mode);
    } else {
        std::string text;
        char buffer[8192];
        while (true) {
            auto n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                contents.problem = describeErrno(errno);
                break;
            }
            if (n == 0) {
                auto values = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
                if (values.is_object()) {
                    contents.state = SettingsFileContents::State::read;
                    contents.values = std::move(values);
                    contents.text = std::move(text);
                } else {
                    contents.problem = "it does not hold a JSON object";
                }
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return contents;
}

std::optional<std::string> replaceSettingsFile(const std::filesystem::path& file, const std::string& text) {
    // A file that is replaced keeps its permissions; a new one is the user's alone.
    mode_t permissions = 0600;
    if (auto problem = notReplaceable(file, &permissions)) return problem;
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return error.message();
    auto temporary = file;
    temporary += ".tmp" + std::to_string(::getpid());
    if (int written = writeDurably(temporary, text, permissions); written != 0) {
        ::unlink(temporary.c_str());
        return describeErrno(written);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        int renamed = errno;
        ::unlink(temporary.c_str());
        return describeErrno(renamed);
    }
    return std::nullopt;
}

std::optional<std::string> removeSettingsFile(const std::filesystem::path& file) {
    if (auto problem = notReplaceable(file)) return problem;
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return describeErrno(errno);
    return std::nullopt;
}

}  // namespace platform
