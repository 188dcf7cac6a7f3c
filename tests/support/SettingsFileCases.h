#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// What a user may have left where a settings file belongs, for tests that read and write
// settings files: things that are not files at all, files that cannot be read or parsed,
// and a valid file in a formatting of the user's own.
struct SettingsFileCase {
    std::string name;
    std::function<void(const std::filesystem::path&)> place;
    bool usable;         // a readable regular file holding one JSON object
    std::string reason;  // for one that is not, why, as the log line after the file's name says
};

inline void writeSettingsText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The user's own input-source entries, written compactly with keys in their own order
// and a number that JSON writers spell differently: only the same bytes count as kept.
inline const std::string& validUsersSettingsText() {
    static const std::string text =
        "{\"AppleEnabledInputSources\":[{\"KeyboardLayout ID\":252,\"InputSourceKind\":\"Keyboard Layout\","
        "\"KeyboardLayout Name\":\"ABC\"}],\"AppleInputSourceHistory\":[],\"UsersOwnKey\":1.50}";
    return text;
}

// A valid settings object just over the size any settings file may have, holding the
// user's own key.
inline std::string oversizedSettingsText() {
    return "{\"UsersOwnKey\":1.50,\"Padding\":\"" + std::string(1024 * 1024, 'x') + "\"}";
}

// A JSON value nested `levels` deep: arrays, or objects of one key, around the number 1.
inline std::string nestedJsonValue(std::size_t levels, bool objects) {
    std::string text;
    text.reserve(levels * 6 + 1);
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    text.append(levels, objects ? '}' : ']');
    return text;
}

// A valid settings object whose value nests far deeper than any settings file: 100,000
// arrays (200 KB) or 100,000 objects (600 KB), well within the size limit.
inline std::string deeplyNestedSettingsText(bool objects) {
    return "{\"UsersOwnKey\":1.50,\"Deep\":" + nestedJsonValue(100'000, objects) + "}";
}

// Where a link case keeps the file its link leads to: beside the settings file, in a
// folder of the user's dotfiles, under the same name.
inline std::filesystem::path dotfileFor(const std::filesystem::path& file) {
    return file.parent_path() / ".dotfiles" / file.filename();
}

// The cases, the unreadable file left out when the tests run as root (root reads it all
// the same).
inline std::vector<SettingsFileCase> settingsFileCases() {
    std::vector<SettingsFileCase> cases{
        {"directory", [](const auto& file) { std::filesystem::create_directories(file); }, false,
         "it is a directory"},
        {"FIFO",
         [](const auto& file) {
             std::filesystem::create_directories(file.parent_path());
             ::mkfifo(file.c_str(), 0600);
         },
         false, "it is a FIFO"},
        {"truncated JSON", [](const auto& file) { writeSettingsText(file, validUsersSettingsText().substr(0, 70)); },
         false, "it is not valid JSON: a syntax error at byte 71"},
        {"JSON that is no object", [](const auto& file) { writeSettingsText(file, "[\"AppleEnabledInputSources\"]"); },
         false, "it holds a JSON array, not an object"},
        {"JSON text that is only a string", [](const auto& file) { writeSettingsText(file, "\"UsersOwnKey\""); },
         false, "it holds a JSON string, not an object"},
        {"empty file", [](const auto& file) { writeSettingsText(file, ""); }, false, "it is empty"},
        {"a byte that is not UTF-8",
         [](const auto& file) { writeSettingsText(file, "{\"UsersOwnKey\":1.50,\"Layout\":\"b\xff" "d\"}"); }, false,
         "it holds a byte that is not UTF-8 at byte 32"},
        {"a NUL after the object",
         [](const auto& file) { writeSettingsText(file, validUsersSettingsText() + std::string(1, '\0')); }, false,
         "it holds a NUL byte at byte " + std::to_string(validUsersSettingsText().size() + 1)},
        {"a number beyond the range of a double",
         [](const auto& file) { writeSettingsText(file, "{\"UsersOwnKey\":1e999}"); }, false,
         "it holds a number beyond the range of a double"},
        {"nothing but NULs", [](const auto& file) { writeSettingsText(file, std::string(4096, '\0')); }, false,
         "it holds a NUL byte at byte 1"},
        {"valid, in the user's formatting", [](const auto& file) { writeSettingsText(file, validUsersSettingsText()); },
         true, ""},
        {"valid, but larger than any settings file",
         [](const auto& file) { writeSettingsText(file, oversizedSettingsText()); }, false,
         "it is larger than a settings file may be"},
        {"valid, but arrays nested 100,000 deep",
         [](const auto& file) { writeSettingsText(file, deeplyNestedSettingsText(false)); }, false,
         "it nests deeper than a settings file may (more than 512 levels)"},
        {"valid, but objects nested 100,000 deep",
         [](const auto& file) { writeSettingsText(file, deeplyNestedSettingsText(true)); }, false,
         "it nests deeper than a settings file may (more than 512 levels)"},
        {"link to a valid file, kept on purpose",
         [](const auto& file) {
             writeSettingsText(dotfileFor(file), validUsersSettingsText());
             std::filesystem::permissions(dotfileFor(file), std::filesystem::perms(0644));
             std::filesystem::create_symlink(std::filesystem::path(".dotfiles") / file.filename(), file);
         },
         true, ""},
        {"link to a missing file",
         [](const auto& file) {
             std::filesystem::create_directories(file.parent_path());
             std::filesystem::create_symlink(dotfileFor(file), file);
         },
         false, "it is a link to a missing file"},
    };
    if (::geteuid() != 0)
        cases.push_back({"unreadable",
                         [](const auto& file) {
                             writeSettingsText(file, validUsersSettingsText());
                             std::filesystem::permissions(file, std::filesystem::perms::none);
                         },
                         false, "Permission denied"});
    return cases;
}

// What is at the path without its content: its type, for a link where it leads, and for
// a regular file (the link's, for a link) its permissions.
inline std::string settingsFileShape(const std::filesystem::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) return "missing";
    std::string link;
    if (S_ISLNK(status.st_mode)) {
        link = "link to " + std::filesystem::read_symlink(file).string() + ", ";
        if (::stat(file.c_str(), &status) != 0) return link + "missing";
    }
    if (S_ISDIR(status.st_mode)) return link + "directory";
    if (S_ISFIFO(status.st_mode)) return link + "FIFO";
    if (!S_ISREG(status.st_mode)) return link + "other";
    return link + "file " + std::to_string(status.st_mode & 07777);
}

// What is at the path: its shape, and for a regular file its bytes. A file far larger than
// any settings file is not read: its size, inode and time of change stand for its bytes.
inline std::string settingsFileFingerprint(const std::filesystem::path& file) {
    const auto shape = settingsFileShape(file);
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return shape;
    if (status.st_size > 16 * 1024 * 1024)
        return shape + " of " + std::to_string(status.st_size) + " bytes, inode " + std::to_string(status.st_ino) +
               ", changed " + std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
    // Read as root or with the permissions put back for a moment: the bytes are what counts.
    const auto mode = status.st_mode & 07777;
    ::chmod(file.c_str(), 0600);
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ::chmod(file.c_str(), mode);
    return shape + " " + bytes;
}

// What a write left beside the settings file, or beside the file its link leads to:
// anything there that is neither a folder nor a file of the settings file's name.
inline std::vector<std::string> strayFilesBeside(const std::filesystem::path& file) {
    std::vector<std::string> stray;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(file.parent_path())) {
        if (entry.symlink_status().type() == std::filesystem::file_type::directory) continue;
        if (entry.path().filename() != file.filename()) stray.push_back(entry.path().string());
    }
    return stray;
}

// Files no settings file comes near, made sparse so that they cost no disk: a 200 MB
// file at the name, and a link to a 6 GiB one (the link a user keeps for a dotfile).
inline std::vector<SettingsFileCase> hugeSettingsFileCases() {
    auto sparse = [](const std::filesystem::path& file, off_t size) {
        std::filesystem::create_directories(file.parent_path());
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        if (::write(fd, "{", 1) != 1 || ::ftruncate(fd, size) != 0) ::unlink(file.c_str());
        ::close(fd);
    };
    return {
        {"sparse file of 200 MB", [sparse](const auto& file) { sparse(file, 200'000'000); }, false,
         "it is larger than a settings file may be"},
        {"link to a sparse file of 6 GiB",
         [sparse](const auto& file) {
             sparse(dotfileFor(file), off_t{6} << 30);
             std::filesystem::create_symlink(dotfileFor(file), file);
         },
         false, "it is larger than a settings file may be"},
    };
}

// The most memory this process has held at once, in bytes.
inline long peakResidentBytes() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss * 1024L;
}
