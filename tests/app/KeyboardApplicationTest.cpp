#include "ApplicationTestSupport.h"
#include "ChildProcess.h"
#include "TestXDisplay.h"

#include "support/SettingsFileCases.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

// Xlib after GoogleTest: its macros (None, Bool) would break GoogleTest's headers.
#include "KioskWindowObserver.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The "layout:" line of setxkbmap -query on the display.
std::string queriedLayout(const std::string& display) {
    std::string output;
    if (FILE* pipe = ::popen(("DISPLAY=" + display + " setxkbmap -query 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        ::pclose(pipe);
    }
    auto at = output.find("layout:");
    if (at == std::string::npos) return {};
    auto value = output.substr(at + 7, output.find('\n', at) - at - 7);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

// The user's own layout in these tests: Swedish, set on the display before the start.
void useSwedishKeyboard(const TestXDisplay& display) {
    ASSERT_TRUE(display.isReady());
    ASSERT_EQ(std::system(("DISPLAY=" + display.name() + " setxkbmap se").c_str()), 0);
    ASSERT_EQ(queriedLayout(display.name()), "se");
}

// Writes the keymap's rules names on the display's root window, bytes as given (rules
// "evdev", model "pc105", no variants or options), as any client of the display may.
void writeRulesNames(const std::string& display, const std::string& layouts) {
    Display* connection = XOpenDisplay(display.c_str());
    ASSERT_NE(connection, nullptr);
    const std::string names = std::string("evdev") + '\0' + "pc105" + '\0' + layouts + '\0' + '\0' + '\0';
    XChangeProperty(connection, DefaultRootWindow(connection), XInternAtom(connection, "_XKB_RULES_NAMES", False),
                    XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(names.data()),
                    static_cast<int>(names.size()));
    XSync(connection, False);
    XCloseDisplay(connection);
}

// SIGTERM runs the clean-up: the application exits 0 and the user's layout is back.
void expectCleanExitRestoringSwedish(ChildProcess& application, const TestXDisplay& display) {
    application.signal(SIGTERM);
    const auto status = application.waitForExit(15s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(queriedLayout(display.name()), "se");
}

TEST(KeyboardApplicationTest, TheKeyboardIsFinnishWhileTheApplicationRunsAndTheUsersAgainAfterwards) {
    // Removed last, after the application and the X server have stopped.
    const ScopedWorkDirectory workDirectory("keyboard-application");
    const auto& work = workDirectory.path();
    TestXDisplay display(work);
    ASSERT_NO_FATAL_FAILURE(useSwedishKeyboard(display));

    const auto options = applicationOptions(work, display.name());
    ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, options);

    ASSERT_TRUE(waitFor([&] { return queriedLayout(display.name()) == "fi"; }, generousLimit(20s)))
        << contents(work / "stderr.txt");
    const auto preferences = work / "config" / "com.ombrix.OmbrixCandidate" / "Preferences";
    EXPECT_TRUE(std::filesystem::exists(preferences / "com.apple.HIToolbox.json"));
    // Changed by the user while the exam runs: the application puts Finnish back.
    ASSERT_EQ(std::system(("DISPLAY=" + display.name() + " setxkbmap de").c_str()), 0);
    EXPECT_TRUE(waitFor([&] { return queriedLayout(display.name()) == "fi"; }, 20s));
    EXPECT_TRUE(application.isRunning());

    ASSERT_NO_FATAL_FAILURE(expectCleanExitRestoringSwedish(application, display));
    // The preference files did not exist before: none is left.
    std::size_t files = 0;
    if (std::filesystem::exists(preferences))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(preferences))
            files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(contents(work / "stderr.txt").find("[keyboard]"), std::string::npos) << contents(work / "stderr.txt");
}

// What the user left where the settings files belong stops neither the start nor the
// exam, and is there as it was afterwards: a directory in place of the user defaults, a
// truncated input-source file holding the user's own entries, a FIFO in place of the
// other input-source domain.
TEST(KeyboardApplicationTest, SettingsFilesThatCannotBeUsedStopNothingAndAreAsTheyWereAfterwards) {
    const ScopedWorkDirectory workDirectory("keyboard-settings-files");
    const auto& work = workDirectory.path();
    TestXDisplay display(work);
    ASSERT_NO_FATAL_FAILURE(useSwedishKeyboard(display));

    const auto config = work / "config" / "com.ombrix.OmbrixCandidate";
    const std::vector<std::filesystem::path> files{config / "UserDefaults.json",
                                                   config / "Preferences" / "com.apple.HIToolbox.json",
                                                   config / "Preferences" / "com.apple.inputsources.json"};
    std::filesystem::create_directories(files[0]);
    writeSettingsText(files[1], validUsersSettingsText().substr(0, 70));
    ASSERT_EQ(::mkfifo(files[2].c_str(), 0600), 0);
    std::vector<std::string> before;
    for (const auto& file : files) before.push_back(settingsFileFingerprint(file));

    ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, applicationOptions(work, display.name()));
    KioskWindowObserver x(display.name());
    ASSERT_TRUE(x.isOpen());
    ASSERT_TRUE(waitFor([&] { return x.findClient(application.pid()).has_value(); }, generousLimit(20s)))
        << contents(work / "stderr.txt");
    EXPECT_TRUE(waitFor([&] { return queriedLayout(display.name()) == "fi"; }, generousLimit(20s)))
        << contents(work / "stderr.txt");
    EXPECT_EQ(settingsFileFingerprint(files[1]), before[1]) << "written during the exam";

    ASSERT_NO_FATAL_FAILURE(expectCleanExitRestoringSwedish(application, display));
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(settingsFileFingerprint(files[i]), before[i]) << files[i];
    const auto log = contents(work / "stderr.txt");
    EXPECT_NE(log.find("Cannot read the user defaults at " + files[0].string()), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot read the preferences at " + files[1].string()), std::string::npos) << log;
}

// The input-source file is half-written when the exam starts and whole by its end, as
// when another program was writing it: the application could not capture its keys, so it
// neither writes them during the exam nor removes them at its exit.
TEST(KeyboardApplicationTest, AFileUnreadableAtTheStartAndReadableAtTheExitKeepsTheUsersKeys) {
    const ScopedWorkDirectory workDirectory("keyboard-file-readable-later");
    const auto& work = workDirectory.path();
    TestXDisplay display(work);
    ASSERT_NO_FATAL_FAILURE(useSwedishKeyboard(display));

    const auto file = work / "config" / "com.ombrix.OmbrixCandidate" / "Preferences" / "com.apple.HIToolbox.json";
    writeSettingsText(file, validUsersSettingsText().substr(0, 70));
    ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, applicationOptions(work, display.name()));
    ASSERT_TRUE(waitFor([&] { return queriedLayout(display.name()) == "fi"; }, generousLimit(20s)))
        << contents(work / "stderr.txt");
    writeSettingsText(file, validUsersSettingsText());
    const auto whole = settingsFileFingerprint(file);

    ASSERT_NO_FATAL_FAILURE(expectCleanExitRestoringSwedish(application, display));
    EXPECT_EQ(settingsFileFingerprint(file), whole);
    const auto log = contents(work / "stderr.txt");
    EXPECT_NE(log.find("Cannot read the preferences at " + file.string()), std::string::npos) << log;
}

// A layout changed outside the application while the exam runs is put back every time,
// however the display's events and the application's own replies interleave.
TEST(KeyboardApplicationTest, EveryOutsideLayoutChangeDuringTheExamIsReverted) {
    const ScopedWorkDirectory workDirectory("keyboard-outside-changes");
    const auto& work = workDirectory.path();
    TestXDisplay display(work);
    ASSERT_NO_FATAL_FAILURE(useSwedishKeyboard(display));

    ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, applicationOptions(work, display.name()));
    ASSERT_TRUE(waitFor([&] { return queriedLayout(display.name()) == "fi"; }, generousLimit(20s)))
        << contents(work / "stderr.txt");
    const char* const layouts[] = {"de", "se", "us", "fr"};
    for (int change = 0; change < 20; ++change) {
        const std::string layout = layouts[change % 4];
        ASSERT_EQ(std::system(("DISPLAY=" + display.name() + " setxkbmap " + layout).c_str()), 0);
        ASSERT_TRUE(waitFor([&] { return queriedLayout(display.name()) == "fi"; }, generousLimit(10s)))
            << "change " << change << " to " << layout << " left in force: " << queriedLayout(display.name());
    }
    EXPECT_TRUE(application.isRunning());
    ASSERT_NO_FATAL_FAILURE(expectCleanExitRestoringSwedish(application, display));
}

// Any client of the display may name a keymap layout with bytes that are not UTF-8: the
// application goes on without that layout, writes no such bytes, and at exit the user's
// keyboard and input-source file are as they were.
TEST(KeyboardApplicationTest, AKeymapLayoutNameThatIsNotUtf8StopsNothingAndTheUsersFileIsAsItWas) {
    const ScopedWorkDirectory workDirectory("keyboard-names-not-utf8");
    const auto& work = workDirectory.path();
    TestXDisplay display(work);
    ASSERT_NO_FATAL_FAILURE(useSwedishKeyboard(display));
    ASSERT_NO_FATAL_FAILURE(writeRulesNames(display.name(), "se,b\xff" "d"));
    // The user's own entries name no input source, so the set-up writes the keymap's
    // layouts into this file.
    const auto file = work / "config" / "com.ombrix.OmbrixCandidate" / "Preferences" / "com.apple.HIToolbox.json";
    writeSettingsText(file, validUsersSettingsText());
    const auto before = settingsFileFingerprint(file);

    ChildProcess application({OMBRIX_CANDIDATE_EXECUTABLE}, applicationOptions(work, display.name()));
    ASSERT_TRUE(waitFor([&] { return queriedLayout(display.name()) == "fi"; }, generousLimit(20s)))
        << contents(work / "stderr.txt");
    const auto written = contents(file);
    EXPECT_NE(written.find("com.apple.keylayout.Swedish"), std::string::npos) << written;
    EXPECT_EQ(written.find('\xff'), std::string::npos) << written;
    EXPECT_TRUE(application.isRunning());

    ASSERT_NO_FATAL_FAILURE(expectCleanExitRestoringSwedish(application, display));
    EXPECT_EQ(settingsFileFingerprint(file), before);
    const auto log = contents(work / "stderr.txt");
    EXPECT_NE(log.find("not UTF-8: \"b\\xffd\""), std::string::npos) << log;
}

// Settings files nested far deeper than any (a valid object holding 100,000 arrays, or
// 100,000 objects) in the user defaults and in both input-source files: the application
// starts, its page gets its answers, the exam's keyboard is set up and given back, and
// each file is as it was.
TEST(KeyboardApplicationTest, DeeplyNestedSettingsFilesStopNothingAndAreAsTheyWereAfterwards) {
    for (const bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        const ScopedWorkDirectory workDirectory("keyboard-deep-settings");
        const auto& work = workDirectory.path();
        TestXDisplay display(work);
        ASSERT_NO_FATAL_FAILURE(useSwedishKeyboard(display));

        const auto config = work / "config" / "com.ombrix.OmbrixCandidate";
        const std::vector<std::filesystem::path> files{config / "UserDefaults.json",
                                                       config / "Preferences" / "com.apple.HIToolbox.json",
                                                       config / "Preferences" / "com.apple.inputsources.json"};
        std::vector<std::string> before;
        for (const auto& file : files) {
            writeSettingsText(file, deeplyNestedSettingsText(objects));
            before.push_back(settingsFileFingerprint(file));
        }

        ChildProcess application({KIOSK_APPLICATION_HARNESS, "--ask-bridge"}, applicationOptions(work, display.name()));
        const auto printed = [&] { return contents(work / "stdout.txt"); };
        // Its window is up once it handles SIGWINCH.
        KioskWindowObserver x(display.name());
        ASSERT_TRUE(x.isOpen());
        ASSERT_TRUE(waitFor([&] { return x.findClient(application.pid()).has_value(); }, generousLimit(20s)))
            << contents(work / "stderr.txt");
        // The page asks through the page bridge, as the landing page does for its version.
        EXPECT_TRUE(waitFor(
            [&] {
                application.signal(SIGWINCH);
                return waitFor([&] { return printed().find("harness: bridge: {") != std::string::npos; }, 500ms);
            },
            generousLimit(20s)))
            << printed() << contents(work / "stderr.txt");
        EXPECT_NE(printed().find("\"appPlatform\":\"macOS\""), std::string::npos) << printed();
        EXPECT_TRUE(waitFor([&] { return queriedLayout(display.name()) == "fi"; }, generousLimit(20s)))
            << contents(work / "stderr.txt");

        ASSERT_NO_FATAL_FAILURE(expectCleanExitRestoringSwedish(application, display));
        for (std::size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(settingsFileFingerprint(files[i]), before[i]) << files[i];
        const auto log = contents(work / "stderr.txt");
        const std::string tooDeep = ": it nests deeper than a settings file may (more than 512 levels)";
        EXPECT_NE(log.find("Cannot read the user defaults at " + files[0].string() + tooDeep), std::string::npos)
            << log;
        EXPECT_NE(log.find("Cannot read the preferences at " + files[1].string() + tooDeep), std::string::npos) << log;
        EXPECT_NE(log.find("Cannot read the preferences at " + files[2].string() + tooDeep), std::string::npos) << log;
    }
}

}  // namespace
