#include "platform/core/PreferenceDomains.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>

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

TEST_F(FilePreferenceDomainsTest, UnreadableFileReadsAsEmptyAndSuiteWritesTheAnyHostDomain) {
    std::filesystem::create_directories(root / "Preferences");
    std::ofstream(root / "Preferences" / "com.apple.HIToolbox.json") << "{ not json";
    EXPECT_EQ(domains.copyValue("A", "com.apple.HIToolbox", PreferencesHost::any), std::nullopt);

    platform::UserDefaultsSuites suites(domains);
    auto suite = suites.open("com.apple.HIToolbox");
    ASSERT_TRUE(suite);
    suite->setValue("AppleEnabledInputSources", nlohmann::json::array());
    EXPECT_TRUE(suite->synchronize());
    EXPECT_EQ(readJson(root / "Preferences" / "com.apple.HIToolbox.json"),
              (nlohmann::json{{"AppleEnabledInputSources", nlohmann::json::array()}}));
    suites.setRefusesOpening(true);
    EXPECT_EQ(suites.open("com.apple.HIToolbox"), nullptr);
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

}  // namespace
