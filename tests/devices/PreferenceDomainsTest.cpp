#include "platform/core/Log.h"
#include "platform/core/PreferenceDomains.h"
#include "support/SettingsFileCases.h"
#include "support/TestEnvironment.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include <unistd.h>

namespace {

using platform::FilePreferenceDomains;
using platform::PreferencesHost;

nlohmann::json readJson(const std::filesystem::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

class FilePreferenceDomainsTest : public testing::Test {
protected:
    ~FilePreferenceDomainsTest() override { std::filesystem::remove_all(root); }
    std::filesystem::path root = makeTemporaryDirectory("ombrix-preferences");
    FilePreferenceDomains domains{root / "Preferences", "host-1"};
};

TEST_F(FilePreferenceDomainsTest, OneFilePerDomainAndOnePerDomainAndHostWrittenOnSynchronise) {
    domains.setMultiple({{"A", 1}, {"B", nlohmann::json::array({"x"})}}, {}, "com.apple.HIToolbox", PreferencesHost::any);
    domains.setMultiple({{"C", true}}, {}, "com.apple.HIToolbox", PreferencesHost::current);
    const auto anyFile = root / "Preferences" / "com.apple.HIToolbox.json";
    const auto hostFile = root / "Preferences" / "ByHost" / "com.apple.HIToolbox.host-1.json";
    EXPECT_EQ(domains.fileFor("com.apple.HIToolbox", PreferencesHost::any), anyFile);
    EXPECT_EQ(domains.fileFor("com.apple.HIToolbox", PreferencesHost::current), hostFile);
    EXPECT_FALSE(std::filesystem::exists(anyFile));
    EXPECT_EQ(domains.copyValue("A", "com.apple.HIToolbox", PreferencesHost::any), 1);

    EXPECT_TRUE(domains.synchronize("com.apple.HIToolbox", PreferencesHost::any));
    EXPECT_TRUE(domains.synchronize("com.apple.HIToolbox", PreferencesHost::current));
    EXPECT_EQ(readJson(anyFile), (nlohmann::json{{"A", 1}, {"B", {"x"}}}));
    EXPECT_EQ(readJson(hostFile), (nlohmann::json{{"C", true}}));
    // Nothing but the two files is left behind.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);

    // Another process's change is read after the next synchronisation.
    std::ofstream(anyFile) << R"({"A": 2})";
    EXPECT_TRUE(domains.synchronize("com.apple.HIToolbox", PreferencesHost::any));
    EXPECT_EQ(domains.copyValue("A", "com.apple.HIToolbox", PreferencesHost::any), 2);
    EXPECT_EQ(domains.copyValue("B", "com.apple.HIToolbox", PreferencesHost::any), std::nullopt);
}

TEST_F(FilePreferenceDomainsTest, DomainWithoutKeysLosesItsFileAndBadNamesAreRefused) {
    domains.setMultiple({{"A", 1}}, {}, "com.apple.inputsources", PreferencesHost::any);
    ASSERT_TRUE(domains.synchronize("com.apple.inputsources", PreferencesHost::any));
    const auto file = domains.fileFor("com.apple.inputsources", PreferencesHost::any);
    ASSERT_TRUE(std::filesystem::exists(file));
    domains.setMultiple({}, {"A", "never there"}, "com.apple.inputsources", PreferencesHost::any);
    EXPECT_TRUE(domains.synchronize("com.apple.inputsources", PreferencesHost::any));
    EXPECT_FALSE(std::filesystem::exists(file));

    for (const std::string name : {"../escape", "a/b", ".hidden", ""}) {
        domains.setMultiple({{"A", 1}}, {}, name, PreferencesHost::any);
        EXPECT_FALSE(domains.synchronize(name, PreferencesHost::any)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(root / "escape.json"));
}

TEST_F(FilePreferenceDomainsTest, SuiteWritesTheAnyHostDomain) {
    platform::UserDefaultsSuites suites(domains);
    auto suite = suites.open("com.apple.HIToolbox");
    ASSERT_TRUE(suite);
    suite->setValue("AppleEnabledInputSources", nlohmann::json::array());
    EXPECT_TRUE(suite->synchronize());
    EXPECT_EQ(readJson(root / "Preferences" / "com.apple.HIToolbox.json"),
              (nlohmann::json{{"AppleEnabledInputSources", nlohmann::json::array()}}));
    EXPECT_EQ(suite->valueForKey("AppleEnabledInputSources"), nlohmann::json::array());
    suites.setRefusesOpening(true);
    EXPECT_EQ(suites.open("com.apple.HIToolbox"), nullptr);
}

// A run changes a key and then puts back what it read. Whatever the file held, it is as
// it was afterwards, byte for byte: a file that could not be used is never written nor
// removed (the run's value lives in the domain only), and a usable one gets its own
// bytes back once the domain holds again what the file held.
TEST_F(FilePreferenceDomainsTest, AChangeAndItsUndoLeaveWhateverTheFileHeldAsItWas) {
    const std::string domain = "com.apple.HIToolbox";
    const std::string key = "AppleEnabledInputSources";
    const auto runsValue = nlohmann::json::array({{{"KeyboardLayout ID", -28001}}});
    for (const auto& c : settingsFileCases()) {
        for (auto host : {PreferencesHost::any, PreferencesHost::current}) {
            SCOPED_TRACE(c.name + (host == PreferencesHost::any ? " (any host)" : " (current host)"));
            const auto caseRoot = makeTemporaryDirectory("ombrix-preferences-case");
            FilePreferenceDomains files{caseRoot, "host-1"};
            const auto file = files.fileFor(domain, host);
            c.place(file);
            const auto before = settingsFileFingerprint(file);
            const auto shape = settingsFileShape(file);
            platform::LogCapture log;

            const auto original = files.copyValue(key, domain, host);
            EXPECT_EQ(original.has_value(), c.usable);
            files.setMultiple({{key, runsValue}}, {}, domain, host);
            EXPECT_EQ(files.synchronize(domain, host), c.usable);
            EXPECT_EQ(files.copyValue(key, domain, host), runsValue);
            if (c.usable) {
                EXPECT_EQ(readJson(file).at(key), runsValue);
                EXPECT_EQ(settingsFileShape(file), shape);
            } else {
                EXPECT_EQ(settingsFileFingerprint(file), before);
                EXPECT_TRUE(log.contains("[Preferences] error: Cannot read the preferences at " + file.string() +
                                         ": " + c.reason))
                    << testing::PrintToString(log.lines());
                EXPECT_TRUE(log.contains("[Preferences] error: Not writing the preferences for " + domain + ": " +
                                         file.string() + " could not be read and is left as it is"));
            }

            if (original)
                files.setMultiple({{key, *original}}, {}, domain, host);
            else
                files.setMultiple({}, {key}, domain, host);
            EXPECT_TRUE(files.synchronize(domain, host));
            EXPECT_EQ(settingsFileFingerprint(file), before);
            EXPECT_EQ(strayFilesBeside(file), std::vector<std::string>{});
            std::filesystem::remove_all(caseRoot);
        }
    }
}

// Text that is not UTF-8 (a keymap name from the display, say) in a value the run sets
// never stops a write: its bytes are written as U+FFFD, and putting the user's values
// back still gives the file its own bytes again, or removes the file it did not have.
TEST_F(FilePreferenceDomainsTest, TextThatIsNotUtf8IsWrittenWithReplacementCharactersAndTheRestoreGoesOn) {
    const std::string domain = "com.apple.HIToolbox";
    const auto runsValue = nlohmann::json::array(
        {{{"InputSourceKind", "Keyboard Layout"}, {"KeyboardLayout Name", "b\xff" "d"}}, "us,b\xff" "d"});
    const auto written = nlohmann::json::array(
        {{{"InputSourceKind", "Keyboard Layout"}, {"KeyboardLayout Name", "b\ufffd" "d"}}, "us,b\ufffd" "d"});
    for (const bool usersFile : {true, false}) {
        for (auto host : {PreferencesHost::any, PreferencesHost::current}) {
            SCOPED_TRACE(std::string(usersFile ? "the user's file" : "no file") +
                         (host == PreferencesHost::any ? " (any host)" : " (current host)"));
            const auto caseRoot = makeTemporaryDirectory("ombrix-preferences-case");
            FilePreferenceDomains files{caseRoot, "host-1"};
            const auto file = files.fileFor(domain, host);
            if (usersFile) writeSettingsText(file, validUsersSettingsText());
            const auto before = settingsFileFingerprint(file);
            const auto original = files.copyValue("AppleEnabledInputSources", domain, host);

            files.setMultiple({{"AppleEnabledInputSources", runsValue}, {"AppleSelectedInputSources", runsValue}}, {},
                              domain, host);
            EXPECT_TRUE(files.synchronize(domain, host));
            EXPECT_EQ(readJson(file).at("AppleEnabledInputSources"), written);
            EXPECT_EQ(readJson(file).at("AppleSelectedInputSources"), written);

            if (original)
                files.setMultiple({{"AppleEnabledInputSources", *original}}, {"AppleSelectedInputSources"}, domain,
                                  host);
            else
                files.setMultiple({}, {"AppleEnabledInputSources", "AppleSelectedInputSources"}, domain, host);
            EXPECT_TRUE(files.synchronize(domain, host));
            EXPECT_EQ(settingsFileFingerprint(file), before);
            std::filesystem::remove_all(caseRoot);
        }
    }
}

// A run puts back what it captured over whatever another writer did to the file since:
// a captured value the other writer removed or changed is written again, whether or not
// the run wrote the domain before, and the other writer's own keys stay.
TEST_F(FilePreferenceDomainsTest, WhatIsPutBackIsWrittenOverWhatTheFileHoldsNow) {
    struct Case {
        std::string name;
        bool runWritesFirst;
        std::function<void(nlohmann::json&)> otherWriter;
    };
    const std::vector<Case> cases{
        {"key removed, domain not written by the run", false, [](auto& values) { values.erase("A"); }},
        {"key changed, domain not written by the run", false, [](auto& values) { values["A"] = 7; }},
        {"key removed after the run wrote the domain", true, [](auto& values) { values.erase("A"); }},
        {"key changed back to what the run wrote", true, [](auto& values) { values["A"] = 5; }},
    };
    const std::string domain = "com.apple.inputsources";
    for (const auto& c : cases) {
        for (auto host : {PreferencesHost::any, PreferencesHost::current}) {
            SCOPED_TRACE(c.name + (host == PreferencesHost::any ? " (any host)" : " (current host)"));
            const auto caseRoot = makeTemporaryDirectory("ombrix-preferences-case");
            FilePreferenceDomains files{caseRoot, "host-1"};
            const auto file = files.fileFor(domain, host);
            writeSettingsText(file, R"({"A": 1, "B": "user's"})");

            const auto captured = files.copyValue("A", domain, host);
            ASSERT_EQ(captured, nlohmann::json(1));
            if (c.runWritesFirst) {
                files.setMultiple({{"A", 5}}, {}, domain, host);
                ASSERT_TRUE(files.synchronize(domain, host));
            }
            auto others = readJson(file);
            c.otherWriter(others);
            others["C"] = "other writer's";
            writeSettingsText(file, others.dump());

            files.setMultiple({{"A", *captured}}, {"Missing"}, domain, host);
            EXPECT_TRUE(files.synchronize(domain, host));
            EXPECT_EQ(readJson(file), (nlohmann::json{{"A", 1}, {"B", "user's"}, {"C", "other writer's"}}));
            EXPECT_EQ(files.copyValue("C", domain, host), nlohmann::json("other writer's"));
            std::filesystem::remove_all(caseRoot);
        }
    }
}

// A file that could not be read the first time (half-written by another program) is
// never written by this object, even once it can be read: what it held before the run's
// changes is not known, so nothing could put it back. The changes live in memory, over
// what the file holds; discarding them leaves the domain as the file holds it.
TEST_F(FilePreferenceDomainsTest, AFileUnreadableWhenFirstReadIsNeverWrittenEvenOnceItCanBeRead) {
    const std::string domain = "com.apple.HIToolbox";
    const auto runsValue = nlohmann::json::array({{{"KeyboardLayout ID", -28001}}});
    for (auto host : {PreferencesHost::any, PreferencesHost::current}) {
        SCOPED_TRACE(host == PreferencesHost::any ? "any host" : "current host");
        const auto file = domains.fileFor(domain, host);
        writeSettingsText(file, validUsersSettingsText().substr(0, 70));
        platform::LogCapture log;
        EXPECT_FALSE(domains.isReadable(domain, host));
        EXPECT_EQ(domains.copyValue("AppleEnabledInputSources", domain, host), std::nullopt);
        domains.setMultiple({{"AppleEnabledInputSources", runsValue}}, {}, domain, host);
        EXPECT_FALSE(domains.synchronize(domain, host));

        writeSettingsText(file, validUsersSettingsText());
        const auto before = settingsFileFingerprint(file);
        EXPECT_TRUE(domains.isReadable(domain, host));
        EXPECT_EQ(domains.copyValue("AppleEnabledInputSources", domain, host), runsValue);
        EXPECT_EQ(domains.copyValue("UsersOwnKey", domain, host), nlohmann::json(1.5));
        domains.setMultiple({{"AppleCurrentKeyboardLayoutInputSourceID", "x"}}, {"AppleInputSourceHistory"}, domain,
                            host);
        EXPECT_FALSE(domains.synchronize(domain, host));
        EXPECT_EQ(settingsFileFingerprint(file), before);
        EXPECT_TRUE(log.contains("[Preferences] error: Not writing the preferences for " + domain + ": " +
                                 file.string() + " could not be read and is left as it is"));

        domains.discardChanges({"AppleEnabledInputSources", "AppleCurrentKeyboardLayoutInputSourceID",
                                "AppleInputSourceHistory", "NeverChanged"},
                               domain, host);
        EXPECT_EQ(domains.copyValue("AppleEnabledInputSources", domain, host),
                  nlohmann::json::parse(validUsersSettingsText()).at("AppleEnabledInputSources"));
        EXPECT_EQ(domains.copyValue("AppleCurrentKeyboardLayoutInputSourceID", domain, host), std::nullopt);
        EXPECT_EQ(domains.copyValue("AppleInputSourceHistory", domain, host), nlohmann::json::array());
        EXPECT_TRUE(domains.synchronize(domain, host));
        EXPECT_EQ(settingsFileFingerprint(file), before);
    }
}

// A domain's file is not read again after this process wrote it: even a file near the
// size limit costs next to nothing per access between saves.
TEST_F(FilePreferenceDomainsTest, AFileIsNotReadAgainAfterItsOwnSave) {
    const std::string domain = "com.apple.HIToolbox";
    const auto file = domains.fileFor(domain, PreferencesHost::any);
    nlohmann::json large{{"AppleInputSourceHistory", nlohmann::json::array()}};
    for (int i = 0; i < 16000; ++i) large["AppleInputSourceHistory"].push_back({{"layout", "fi"}, {"at", i}});
    writeSettingsText(file, large.dump());
    ASSERT_GT(std::filesystem::file_size(file), 400u * 1024);
    ASSERT_LT(std::filesystem::file_size(file), 1024u * 1024);
    ASSERT_TRUE(domains.copyValue("AppleInputSourceHistory", domain, PreferencesHost::any));

    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        domains.setMultiple({{"AppleCurrentKeyboardLayoutInputSourceID", i}}, {}, domain, PreferencesHost::any);
        ASSERT_TRUE(domains.synchronize(domain, PreferencesHost::any));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(domains.copyValue("AppleCurrentKeyboardLayoutInputSourceID", domain, PreferencesHost::any), i);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    EXPECT_LT(times[times.size() / 2], 1.0);
    EXPECT_EQ(readJson(file).at("AppleCurrentKeyboardLayoutInputSourceID"), 4);
}

// A file far larger than any settings file is refused at once from its size alone: not
// read, read as an empty domain with a log line, never written nor removed.
TEST_F(FilePreferenceDomainsTest, AFileFarLargerThanAnySettingsFileIsRefusedWithoutBeingRead) {
    const std::string domain = "com.apple.HIToolbox";
    for (const auto& c : hugeSettingsFileCases()) {
        SCOPED_TRACE(c.name);
        const auto caseRoot = makeTemporaryDirectory("ombrix-preferences-case");
        FilePreferenceDomains files{caseRoot, "host-1"};
        const auto file = files.fileFor(domain, PreferencesHost::any);
        c.place(file);
        const auto before = settingsFileFingerprint(file);
        const auto peakBefore = peakResidentBytes();
        platform::LogCapture log;

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(files.copyValue("AppleEnabledInputSources", domain, PreferencesHost::any), std::nullopt);
        files.setMultiple({{"AppleEnabledInputSources", nlohmann::json::array()}}, {}, domain, PreferencesHost::any);
        EXPECT_FALSE(files.synchronize(domain, PreferencesHost::any));
        files.setMultiple({}, {"AppleEnabledInputSources"}, domain, PreferencesHost::any);
        EXPECT_TRUE(files.synchronize(domain, PreferencesHost::any));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        EXPECT_LT(peakResidentBytes() - peakBefore, 32L << 20);
        EXPECT_EQ(settingsFileFingerprint(file), before);
        EXPECT_TRUE(log.contains("[Preferences] error: Cannot read the preferences at " + file.string() + ": " +
                                 c.reason));
        std::filesystem::remove_all(caseRoot);
    }
}

// The temporary file is named after the process: whatever sits at that name already, a
// link placed there by someone else or a leftover of an earlier run, is never written
// through, and the domain's own file still gets its new content.
TEST_F(FilePreferenceDomainsTest, TheTemporaryFileIsNeverWrittenThroughWhatIsAlreadyThere) {
    const auto victim = root / "victim.txt";
    enum class InTheWay { Symlink, DanglingSymlink, Leftover };
    for (const auto inTheWay : {InTheWay::Symlink, InTheWay::DanglingSymlink, InTheWay::Leftover}) {
        SCOPED_TRACE(static_cast<int>(inTheWay));
        std::ofstream(victim) << "untouched";
        const auto file = domains.fileFor("com.apple.HIToolbox", PreferencesHost::any);
        std::filesystem::create_directories(file.parent_path());
        auto temporary = file;
        temporary += ".tmp" + std::to_string(getpid());
        std::filesystem::remove(temporary);
        switch (inTheWay) {
        case InTheWay::Symlink: std::filesystem::create_symlink(victim, temporary); break;
        case InTheWay::DanglingSymlink: std::filesystem::create_symlink(root / "created-through-link", temporary); break;
        case InTheWay::Leftover: std::ofstream(temporary) << "{\"stale\": true}"; break;
        }

        domains.setMultiple({{"A", static_cast<int>(inTheWay)}}, {}, "com.apple.HIToolbox", PreferencesHost::any);
        EXPECT_TRUE(domains.synchronize("com.apple.HIToolbox", PreferencesHost::any));
        EXPECT_EQ(readJson(file), (nlohmann::json{{"A", static_cast<int>(inTheWay)}}));
        EXPECT_FALSE(std::filesystem::is_symlink(file));
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
        EXPECT_FALSE(std::filesystem::exists(root / "created-through-link"));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
    }
}

// Another writer's save of the file: read, its own key set, written back whole, either
// to a new file renamed over it or in place.
void saveAsAnotherWriter(const std::filesystem::path& file, int value, bool inPlace) {
    auto values = readJson(file);
    values["Other"] = value;
    if (inPlace) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << values.dump();
        return;
    }
    const auto temporary = file.parent_path() / "other-writer.tmp";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << values.dump();
    std::filesystem::rename(temporary, file);
}

struct CheckHook {
    explicit CheckHook(std::function<void(const std::filesystem::path&)> hook) {
        platform::setSettingsFileCheckHookForTesting(std::move(hook));
    }
    ~CheckHook() { platform::setSettingsFileCheckHookForTesting(nullptr); }
};

// Another writer that changes the file after the synchronisation read it, while the new
// file is being written, keeps its change: the last look right before the rename sees
// it, and the exam's changes go over the other writer's content. Whatever the change
// (a new file renamed into place, or the same file rewritten), whatever the write (keys
// set, every key removed, the file's own bytes put back, through a link), and however
// often it happens: a writer that never lets up keeps its file as it made it.
TEST_F(FilePreferenceDomainsTest, AnotherWritersChangeWhileTheFileIsWrittenIsKept) {
    struct Case {
        std::string name;
        bool linked;
        std::function<void(FilePreferenceDomains&, const std::string&)> change;
        nlohmann::json expected;  // with the other writer's key
    };
    const std::vector<Case> cases{
        {"a key set", false, [](auto& files, const auto& domain) { files.setMultiple({{"A", 5}}, {}, domain, PreferencesHost::any); },
         {{"A", 5}, {"B", "user's"}}},
        {"every key removed", false,
         [](auto& files, const auto& domain) { files.setMultiple({}, {"A", "B"}, domain, PreferencesHost::any); },
         nlohmann::json::object()},
        {"the file's own keys put back", false,
         [](auto& files, const auto& domain) {
             files.setMultiple({{"A", 5}}, {}, domain, PreferencesHost::any);
             ASSERT_TRUE(files.synchronize(domain, PreferencesHost::any));
             files.setMultiple({{"A", 1}}, {}, domain, PreferencesHost::any);
         },
         {{"A", 1}, {"B", "user's"}}},
        {"a key set through a link", true,
         [](auto& files, const auto& domain) { files.setMultiple({{"A", 5}}, {}, domain, PreferencesHost::any); },
         {{"A", 5}, {"B", "user's"}}},
    };
    const std::string domain = "com.apple.inputsources";
    for (const auto& c : cases) {
        for (bool inPlace : {false, true}) {
            for (int changes : {1, 4, 1000}) {
                SCOPED_TRACE(c.name + (inPlace ? ", rewritten in place, " : ", renamed over, ") +
                             std::to_string(changes) + " changes");
                const auto caseRoot = makeTemporaryDirectory("ombrix-preferences-case");
                FilePreferenceDomains files{caseRoot / "Preferences", "host-1"};
                const auto name = files.fileFor(domain, PreferencesHost::any);
                const auto file = c.linked ? caseRoot / "dotfiles" / "inputsources.json" : name;
                writeSettingsText(file, R"({"A": 1, "B": "user's"})");
                if (c.linked) {
                    std::filesystem::create_directories(name.parent_path());
                    std::filesystem::create_symlink(file, name);
                }
                ASSERT_EQ(files.copyValue("A", domain, PreferencesHost::any), nlohmann::json(1));
                c.change(files, domain);

                int made = 0;
                CheckHook hook([&](const std::filesystem::path& checked) {
                    EXPECT_EQ(checked, file);
                    if (made < changes) saveAsAnotherWriter(file, ++made, inPlace);
                });
                platform::LogCapture log;
                const bool synchronised = files.synchronize(domain, PreferencesHost::any);
                auto expected = c.expected;
                expected["Other"] = made;
                if (changes < 5) {
                    EXPECT_TRUE(synchronised);
                    EXPECT_EQ(readJson(file), expected);
                    EXPECT_EQ(made, changes);
                } else {
                    // Never let up: the other writer's file stays as it made it.
                    EXPECT_FALSE(synchronised);
                    EXPECT_EQ(made, 5);
                    EXPECT_EQ(readJson(file)["Other"], made);
                    EXPECT_TRUE(log.contains("[Preferences] error: Cannot write the preferences at " + name.string() +
                                             ": another writer changed it meanwhile (5 tries)"));
                    platform::setSettingsFileCheckHookForTesting(nullptr);
                    EXPECT_TRUE(files.synchronize(domain, PreferencesHost::any));
                    EXPECT_EQ(readJson(file), expected);
                }
                EXPECT_EQ(files.copyValue("Other", domain, PreferencesHost::any), nlohmann::json(made));
                EXPECT_EQ(std::filesystem::is_symlink(name), c.linked);
                // No new file of a dropped write is left beside the file.
                for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
                    EXPECT_EQ(entry.path(), file);
                std::filesystem::remove_all(caseRoot);
            }
        }
    }
}

// The real race: another program saves the file every few milliseconds (read, its own
// key set, renamed into place) while the exam changes and synchronises the domain over
// and over. Next to no save of the other program is overwritten by the exam (without the
// last look, nearly every one is), and once it stops, one synchronisation leaves the file
// holding both its last save and the exam's last change.
TEST_F(FilePreferenceDomainsTest, AWriterSavingTheFileMeanwhileLosesNoChange) {
    const std::string domain = "com.apple.HIToolbox";
    const auto file = domains.fileFor(domain, PreferencesHost::any);
    writeSettingsText(file, validUsersSettingsText());
    ASSERT_TRUE(domains.isReadable(domain, PreferencesHost::any));

    std::atomic<bool> stop = false;
    int saves = 0;
    int lost = 0;
    std::thread writer([&] {
        std::minstd_rand random(7);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            const auto found = readJson(file).value("Other", 0);
            if (found < saves) ++lost;
            saveAsAnotherWriter(file, ++saves, false);
            // Paced as a program that saves now and then, every 1 to 5 ms.
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 4000));
        }
        stop = true;
    });
    int synchronisations = 0;
    while (!stop) {
        domains.setMultiple({{"AppleCurrentKeyboardLayoutInputSourceID", ++synchronisations}}, {}, domain,
                            PreferencesHost::any);
        domains.synchronize(domain, PreferencesHost::any);
    }
    writer.join();
    // The writer's last save during the race may itself have fallen into the window left;
    // one more after it must be merged by the next synchronisation.
    saveAsAnotherWriter(file, ++saves, false);
    domains.setMultiple({{"AppleCurrentKeyboardLayoutInputSourceID", -1}}, {}, domain, PreferencesHost::any);
    EXPECT_TRUE(domains.synchronize(domain, PreferencesHost::any));
    const auto values = readJson(file);
    EXPECT_EQ(values.at("Other"), saves);
    EXPECT_EQ(values.at("AppleCurrentKeyboardLayoutInputSourceID"), -1);
    EXPECT_EQ(values.at("UsersOwnKey"), 1.5);
    std::cout << "other writer: " << saves << " saves, " << lost << " lost; exam: " << synchronisations
              << " synchronisations\n";
    RecordProperty("saves", saves);
    RecordProperty("lost", lost);
    EXPECT_GT(saves, 100);
    // Left: a save that lands between the last look and the rename, which takes a
    // preemption right there (a few in a thousand on a busy machine).
    // Instrumented builds run the steps between the last look and the rename several
    // times slower, and the window widens with them.
    const auto slower = generousLimit(std::chrono::milliseconds(1000)).count() / 1000;
    EXPECT_LT(lost * 20, saves * slower);
}

}  // namespace
