#include "platform/core/Log.h"
#include "platform/core/PreferenceDomains.h"
#include "platform/core/SettingsFile.h"
#include "platform/core/UserDefaults.h"
#include "platform/core/UserDirectories.h"
#include "support/SettingsFileCases.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Where the user's settings go, which links are followed there, and what a write leaves
// in the directory.

namespace {

const std::string bundleID = "com.ombrix.OmbrixCandidate.tests";

// Sets (a value) or unsets (none) environment variables for the life of the object.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

std::filesystem::path passwordDatabaseHome() {
    const auto* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The id of a process that has ended and been reaped.
pid_t endedProcessID() {
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

bool unnamedFilesSupportedIn(const std::filesystem::path& directory) {
    int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The user defaults and the preferences take the same base: $XDG_CONFIG_HOME when it is
// absolute, else the home directory, the password database's when HOME is unset, empty or
// relative; never the working directory, the root or a directory every user can write to.
TEST(SettingsLocationTest, SettingsGoUnderTheUsersOwnConfigDirectoryWhateverTheEnvironmentSays) {
    const auto directory = makeTemporaryDirectory("settings-location");
    const auto home = directory / "home";
    const auto config = directory / "config";
    const auto shared = directory / "shared";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    const auto databaseHome = passwordDatabaseHome();
    ASSERT_FALSE(databaseHome.empty());
    ASSERT_EQ(databaseHome.string().front(), '/');

    struct Case {
        std::string name;
        std::optional<std::string> xdgConfigHome;
        std::optional<std::string> home;
        std::filesystem::path expected;
    };
    const std::vector<Case> cases{
        {"XDG_CONFIG_HOME absolute", config.string(), home.string(), config},
        {"XDG_CONFIG_HOME unset", std::nullopt, home.string(), home / ".config"},
        {"XDG_CONFIG_HOME relative", "relative/config", home.string(), home / ".config"},
        {"XDG_CONFIG_HOME empty", "", home.string(), home / ".config"},
        {"XDG_CONFIG_HOME shared by every user", shared.string(), home.string(), home / ".config"},
        {"HOME unset", std::nullopt, std::nullopt, databaseHome / ".config"},
        {"HOME empty", std::nullopt, "", databaseHome / ".config"},
        {"HOME relative", std::nullopt, "relative-home", databaseHome / ".config"},
        {"HOME unset, XDG_CONFIG_HOME relative", ".config", std::nullopt, databaseHome / ".config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment({{"XDG_CONFIG_HOME", c.xdgConfigHome}, {"HOME", c.home}});
        EXPECT_EQ(platform::userConfigDirectory(), c.expected);
        EXPECT_EQ(platform::UserDefaults::standardFileFor(bundleID), c.expected / bundleID / "UserDefaults.json");
        EXPECT_EQ(platform::FilePreferenceDomains::defaultRoot(bundleID), c.expected / bundleID / "Preferences");
    }
    {
        // A home every user can write to holds no settings: they live in memory only.
        ScopedEnvironment environment({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", shared.string()}});
        EXPECT_EQ(platform::userConfigDirectory(), std::nullopt);
        EXPECT_EQ(platform::UserDefaults::standardFileFor(bundleID), std::nullopt);
        EXPECT_EQ(platform::FilePreferenceDomains::defaultRoot(bundleID), std::nullopt);
    }
    std::filesystem::remove_all(directory);
}

// A user the password database does not know, without HOME or XDG_CONFIG_HOME, has no
// home: the user defaults and the preferences work in memory, with a log line each, and
// nothing is written anywhere, neither under the working directory nor in /tmp.
TEST(SettingsLocationDeathTest, WithoutAnyHomeTheSettingsLiveInMemoryOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can become a user the password database does not know";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedTemporaryDirectoryVariable temporary;
    uid_t unknown = 61000;
    while (::getpwuid(unknown) != nullptr) ++unknown;
    const auto work = makeTemporaryDirectory("no-home");
    ::chmod(work.c_str(), 0777);
    EXPECT_EXIT(
        {
            ::unsetenv("HOME");
            ::unsetenv("XDG_CONFIG_HOME");
            if (::chdir(work.c_str()) != 0) std::_Exit(3);
            if (::setgroups(0, nullptr) != 0 || ::setgid(unknown) != 0 || ::setuid(unknown) != 0) std::_Exit(2);
            platform::LogCapture log;
            int failures = 0;
            auto& defaults = platform::UserDefaults::standard();
            defaults.setBool("NSQuitAlwaysKeepsWindows", false);
            failures += defaults.boolForKey("NSQuitAlwaysKeepsWindows") == false ? 0 : 1;
            failures += defaults.file().empty() ? 0 : 1;
            auto preferences = platform::makeUserPreferenceDomains(bundleID);
            preferences->setMultiple({{"AppleEnabledInputSources", 1}}, {}, "com.apple.HIToolbox",
                                     platform::PreferencesHost::any);
            failures += preferences->synchronize("com.apple.HIToolbox", platform::PreferencesHost::any) ? 0 : 1;
            failures += preferences->copyValue("AppleEnabledInputSources", "com.apple.HIToolbox",
                                               platform::PreferencesHost::any) == nlohmann::json(1)
                            ? 0
                            : 1;
            failures += log.contains("[UserDefaults] error: No home directory found: the user defaults live in "
                                     "memory only and are not saved")
                            ? 0
                            : 1;
            failures += log.contains("[Preferences] error: No home directory found: the preferences live in memory "
                                     "only and are not saved")
                            ? 0
                            : 1;
            failures += std::filesystem::is_empty(".") ? 0 : 1;
            std::_Exit(failures == 0 ? 7 : 1);
        },
        testing::ExitedWithCode(7), "");
}

// Another user makes the directory of a settings file and puts there a link to a file of
// the kiosk user's. A link is followed only where the user alone could have made it: in
// a world-writable sticky directory or one that another user owns, it is neither read
// nor written through, and the file it leads to keeps every byte. In the user's own
// directory the same link is followed as before.
TEST(SettingsLocationTest, ALinkWhereAnotherUserCouldHaveMadeItIsNeitherReadNorWrittenThrough) {
    const auto directory = makeTemporaryDirectory("settings-links");
    const auto victim = directory / "own-app" / "settings.json";
    struct Place {
        std::string name;
        mode_t mode;
        std::optional<uid_t> owner;
        bool followed;
    };
    std::vector<Place> places{{"world-writable and sticky", 01777, std::nullopt, false},
                              {"the user's own", 0700, std::nullopt, true}};
    if (::geteuid() == 0) places.push_back({"owned by another user", 0755, 65534, false});
    for (const auto& place : places) {
        for (const bool preferences : {false, true}) {
            SCOPED_TRACE(place.name + (preferences ? ", preferences" : ", user defaults"));
            writeSettingsText(victim, R"({"users": "own"}  )");
            const auto before = settingsFileFingerprint(victim);
            const auto shared = directory / "shared";
            std::filesystem::remove_all(shared);
            std::filesystem::create_directories(shared);
            const auto file = shared / (preferences ? "com.apple.HIToolbox.json" : "UserDefaults.json");
            std::filesystem::create_symlink(victim, file);
            ::chmod(shared.c_str(), place.mode);
            if (place.owner) {
                ASSERT_EQ(::chown(shared.c_str(), *place.owner, *place.owner), 0);
            }
            platform::LogCapture log;

            std::optional<nlohmann::json> read;
            if (preferences) {
                platform::FilePreferenceDomains domains{shared, "host-1"};
                read = domains.copyValue("users", "com.apple.HIToolbox", platform::PreferencesHost::any);
                domains.setMultiple({{"AppleEnabledInputSources", nlohmann::json::array()}}, {"users"},
                                    "com.apple.HIToolbox", platform::PreferencesHost::any);
                EXPECT_EQ(domains.synchronize("com.apple.HIToolbox", platform::PreferencesHost::any), place.followed);
            } else {
                platform::UserDefaults defaults(file);
                read = defaults.valueForKey("users");
                defaults.setBool("NSQuitAlwaysKeepsWindows", false);
            }
            EXPECT_TRUE(std::filesystem::is_symlink(file));
            if (place.followed) {
                EXPECT_EQ(read, nlohmann::json("own"));
                EXPECT_NE(settingsFileFingerprint(victim), before);
            } else {
                EXPECT_EQ(read, std::nullopt);
                EXPECT_EQ(settingsFileFingerprint(victim), before);
                EXPECT_TRUE(log.contains(file.string() + ": it is a link in a directory where another user could "
                                                         "have made it"));
            }
        }
    }
    std::filesystem::remove_all(directory);
}

// A write killed half-way leaves a temporary file named after its process. Before each
// write, those of processes that no longer run are removed; the one of a process that
// still runs (its write in flight), a link and another file's are left.
TEST(SettingsLocationTest, TemporaryFilesOfProcessesThatNoLongerRunAreRemovedBeforeAWrite) {
    const auto directory = makeTemporaryDirectory("settings-stale");
    const auto file = directory / "com.apple.HIToolbox.json";
    writeSettingsText(file, validUsersSettingsText());
    const auto name = file.string() + ".tmp";
    const auto ended = endedProcessID();
    const auto endedToo = endedProcessID();
    writeSettingsText(name + std::to_string(ended), std::string(200 * 1024, '{'));
    writeSettingsText(name + std::to_string(::getppid()), "in flight");
    std::filesystem::create_symlink(file, name + std::to_string(endedToo));
    writeSettingsText(directory / ("UserDefaults.json.tmp" + std::to_string(ended)), "another file's");

    ASSERT_EQ(platform::replaceSettingsFile(file, "{}\n"), std::nullopt);
    EXPECT_EQ(fileText(file), "{}\n");
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) left.insert(entry.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{file.filename(), "com.apple.HIToolbox.json.tmp" + std::to_string(::getppid()),
                                           "com.apple.HIToolbox.json.tmp" + std::to_string(endedToo),
                                           "UserDefaults.json.tmp" + std::to_string(ended)}));
    std::filesystem::remove_all(directory);
}

// Where the filesystem has unnamed files, no file is ever written under a name in the
// directory: the new content is complete and on the disk before it gets one. New files,
// replaced files and a link's target alike; the file keeps its permissions.
TEST(SettingsLocationTest, NoFileIsWrittenUnderANameWhileTheContentIsWritten) {
    const auto directory = makeTemporaryDirectory("settings-unnamed");
    if (!unnamedFilesSupportedIn(directory)) GTEST_SKIP() << "no O_TMPFILE on " << directory;
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, directory.c_str(), IN_ALL_EVENTS), 0);
    const auto file = directory / "com.apple.HIToolbox.json";
    const auto linked = directory / "UserDefaults.json";
    const std::string large(300 * 1024, ' ');
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(platform::replaceSettingsFile(file, "{\"n\": " + std::to_string(i) + "}" + large), std::nullopt);
        if (i == 0) ::chmod(file.c_str(), 0640);
    }
    std::filesystem::create_symlink(file.filename(), linked);
    ASSERT_EQ(platform::replaceSettingsFile(linked, "{}\n"), std::nullopt);

    std::vector<std::string> writtenUnderAName;
    char buffer[64 * 1024];
    ssize_t length = 0;
    while ((length = ::read(watch, buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            const std::string name = event->len > 0 ? event->name : "";
            // An unnamed file shows as "#<inode>"; no name: the directory itself.
            if ((event->mask & (IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE)) != 0 && !name.empty() && !name.starts_with("#"))
                writtenUnderAName.push_back(name);
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(writtenUnderAName, std::vector<std::string>{});
    EXPECT_EQ(fileText(file), "{}\n");
    EXPECT_EQ(settingsFileShape(file), "file 416");
    EXPECT_TRUE(std::filesystem::is_symlink(linked));
    EXPECT_EQ(strayFilesBeside(file), std::vector<std::string>{linked.string()});
    std::filesystem::remove_all(directory);
}

// Writers killed at any point of their writes leave, after the next write, nothing
// beside the file, and the file always holds one whole write.
TEST(SettingsLocationTest, WritersKilledDuringTheirWritesLeaveNoTemporaryFileBehind) {
    const auto directory = makeTemporaryDirectory("settings-killed");
    const auto file = directory / "com.apple.HIToolbox.json";
    const std::string large(200 * 1024, ' ');
    for (int kill = 0; kill < 8; ++kill) {
        SCOPED_TRACE(kill);
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            for (int i = 0;; ++i) {
                platform::replaceSettingsFile(file, "{\"n\": " + std::to_string(i) + "}" + large);
                if (i == kill) (void)!::write(ready[1], "x", 1);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        const auto got = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        ASSERT_EQ(got, 1);
        const auto text = fileText(file);
        EXPECT_TRUE(nlohmann::json::accept(text)) << text.substr(0, 40);

        ASSERT_EQ(platform::replaceSettingsFile(file, "{}\n"), std::nullopt);
        EXPECT_EQ(strayFilesBeside(file), std::vector<std::string>{});
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
