#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// What a user may have left where a settings file belongs, for tests that read and write
// settings files: things that are not files at all, files that cannot be read or parsed,
// and a valid file in a formatting of the user's own.
struct SettingsFileCase {
    std::string name;
    std::function<void(const std::filesystem::path&)> place;
    bool usable;  // a readable regular file holding one JSON object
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

// The cases, the unreadable file left out when the tests run as root (root reads it all
// the same).
inline std::vector<SettingsFileCase> settingsFileCases() {
    std::vector<SettingsFileCase> cases{
        {"directory", [](const auto& file) { std::filesystem::create_directories(file); }, false},
        {"FIFO",
         [](const auto& file) {
             std::filesystem::create_directories(file.parent_path());
             ::mkfifo(file.c_str(), 0600);
         },
         false},
        {"truncated JSON", [](const auto& file) { writeSettingsText(file, validUsersSettingsText().substr(0, 70)); },
         false},
        {"JSON that is no object", [](const auto& file) { writeSettingsText(file, "[\"AppleEnabledInputSources\"]"); },
         false},
        {"empty file", [](const auto& file) { writeSettingsText(file, ""); }, false},
        {"valid, in the user's formatting", [](const auto& file) { writeSettingsText(file, validUsersSettingsText()); },
         true},
    };
    if (::geteuid() != 0)
        cases.push_back({"unreadable",
                         [](const auto& file) {
                             writeSettingsText(file, validUsersSettingsText());
                             std::filesystem::permissions(file, std::filesystem::perms::none);
                         },
                         false});
    return cases;
}

// What is at the path: its type, and for a regular file its permissions and bytes.
inline std::string settingsFileFingerprint(const std::filesystem::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) return "missing";
    if (S_ISDIR(status.st_mode)) return "directory";
    if (S_ISFIFO(status.st_mode)) return "FIFO";
    if (!S_ISREG(status.st_mode)) return "other";
    // Read as root or with the permissions put back for a moment: the bytes are what counts.
    const auto mode = status.st_mode & 07777;
    ::chmod(file.c_str(), 0600);
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ::chmod(file.c_str(), mode);
    return "file " + std::to_string(mode) + " " + bytes;
}
