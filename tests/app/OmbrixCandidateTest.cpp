/*
 * Tests the application's start and its kiosk bridge by sending page messages as JSON arrays and
 * checking the replies, log lines, user defaults and registered handler names. The fixture
 * installs a recording application as the shared platform application, so termination requests are
 * counted rather than acted on. Its query helper delivers one top-frame message, turns the manual
 * main loop until idle, and returns the reply. Each test first makes a temporary bundle, so the
 * bundle values and the defaults file the application reads are the test's own.
 */
#include "app/OmbrixCandidate.h"

#include "platform/core/Bundle.h"
#include "platform/core/Log.h"
#include "platform/core/UserDefaults.h"
#include "support/SettingsFileCases.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Counts terminate() calls and does nothing else, so a test can check whether a message asked the
// application to quit.
class RecordingApplication final : public platform::Application {
public:
    void terminate() override { ++terminations; }
    int terminations = 0;
};

class OmbrixCandidateTest : public testing::Test {
protected:
    // Installs the recording application before any test builds a bridge, so a terminate request
    // reaches the counter; the destructor clears it so no dangling pointer outlives the fixture.
    OmbrixCandidateTest() { platform::setSharedApplication(&application); }
    ~OmbrixCandidateTest() override { platform::setSharedApplication(nullptr); }

    // Sends one message as if from the top frame; it returns std::nullopt both for an empty reply
    // and for no reply, and the EXPECT on replied tells the two apart.
    std::optional<std::string> query(KioskBridge& bridge, const std::string& message) {
        std::optional<std::string> reply;
        bool replied = false;
        bridge.didReceiveScriptMessage(true, message, [&](std::optional<std::string> text) {
            reply = std::move(text);
            replied = true;
        });
        // Messages are handled on the main loop, so the reply callback only runs once the loop has
        // been turned.
        mainLoop.loop().runUntilIdle();
        EXPECT_TRUE(replied);
        return reply;
    }

    ScopedManualLoop mainLoop;
    RecordingApplication application;
};

// Checks that the answer holds these four keys and nothing more, and that an extra argument gets
// the empty reply.
TEST_F(OmbrixCandidateTest, GetAppInfoAnswersExactlyFourKeys) {
    TemporaryBundle bundle;
    auto bridge = OmbrixCandidate::makeKioskBridge();
    auto reply = query(*bridge, R"(["getAppInfo"])");
    ASSERT_TRUE(reply);
    EXPECT_EQ(JsonValue::parse(*reply), JsonValue::object({{"appPlatform", "macOS"},
                                                           {"appPlatformId", "macos"},
                                                           {"appVersion", "1.2.3"},
                                                           {"minServerVersion", "4.5.6"}}));
    // getAppInfo takes no arguments, so ["getAppInfo",1] does not match its signature and gets the
    // empty reply.
    EXPECT_EQ(query(*bridge, R"(["getAppInfo",1])"), std::nullopt);
}

// Bundle values are passed on without conversion: a missing key gives "0.0.0", and a number 5 or a
// boolean true comes back as that same JSON type rather than as text.
TEST_F(OmbrixCandidateTest, GetAppInfoPassesInformationValuesOnAsStored) {
    struct Case {
        nlohmann::json info;
        JsonValue version;
        JsonValue minimum;
    };
    const Case cases[] = {
        {nlohmann::json::object(), "0.0.0", "0.0.0"},
        {{{"CFBundleShortVersionString", "2.0"}}, "2.0", "0.0.0"},
        {{{"MinServerVersion", "3.1"}}, "0.0.0", "3.1"},
        {{{"CFBundleShortVersionString", 5}, {"MinServerVersion", true}}, 5, true},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh bundle and bridge, so values from one case cannot leak into the
        // next.
        TemporaryBundle bundle(c.info);
        auto bridge = OmbrixCandidate::makeKioskBridge();
        auto answer = JsonValue::parse(*query(*bridge, R"(["getAppInfo"])"));
        EXPECT_EQ(answer.asObject().at("appVersion"), c.version) << c.info.dump();
        EXPECT_EQ(answer.asObject().at("minServerVersion"), c.minimum) << c.info.dump();
    }
}

// An information file nested far deeper than any holds no information: the bundle is
// taken as it is and "getAppInfo" answers the defaults.
TEST_F(OmbrixCandidateTest, AnInformationFileNestedFarDeeperThanAnyHoldsNoValues) {
    // Runs the same check twice, once with the deep value built from nested arrays and once from
    // nested objects.
    for (const bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        TemporaryBundle bundle;
        std::ofstream(bundle.root() / "Contents" / "Info.json", std::ios::trunc)
            << "{\"CFBundleShortVersionString\":\"2.0\",\"MinServerVersion\":" + nestedJsonValue(100'000, objects) + "}";
        // Makes the bundle with the file just written the main one, so the bridge made next reads
        // it.
        platform::Bundle::setMain(platform::Bundle(bundle.root()));
        auto bridge = OmbrixCandidate::makeKioskBridge();
        const auto reply = query(*bridge, R"(["getAppInfo"])");
        ASSERT_TRUE(reply);
        const auto answer = JsonValue::parse(*reply);
        EXPECT_EQ(answer.asObject().at("appVersion"), JsonValue("0.0.0"));
        EXPECT_EQ(answer.asObject().at("minServerVersion"), JsonValue("0.0.0"));
    }
}

// Only a JSON boolean true terminates: false, the string "true", the number 1 and a missing
// argument all leave the count at 0.
TEST_F(OmbrixCandidateTest, OnlyShutdownRequestedWithTrueTerminates) {
    TemporaryBundle bundle;
    auto bridge = OmbrixCandidate::makeKioskBridge();
    for (const char* message : {R"(["ShutdownRequested",false])", R"(["ShutdownRequested","true"])",
                                R"(["ShutdownRequested",1])", R"(["ShutdownRequested"])"}) {
        EXPECT_EQ(query(*bridge, message), std::nullopt);
        EXPECT_EQ(application.terminations, 0) << message;
    }
    // A notification gets the empty reply even when it acts, so the termination counter is the
    // only sign that it did.
    EXPECT_EQ(query(*bridge, R"(["ShutdownRequested",true])"), std::nullopt);
    EXPECT_EQ(application.terminations, 1);
}

// Swaps in a key generator that always fails, so the start has no key manager; the returned
// generator is put back right after construction so later tests are not affected.
TEST_F(OmbrixCandidateTest, InitWritesQuitAlwaysKeepsWindowsFalseAndLogsTheMissingKeyManager) {
    TemporaryBundle bundle;
    platform::UserDefaults::standard().setBool("NSQuitAlwaysKeepsWindows", true);
    auto generator = EncryptionKeyManager::setKeyGenerator(
        [](std::stop_token) { return platform::Result<platform::RsaPrivateKeyPtr>(platform::Error("OpenSSL", 3, "no entropy")); });
    platform::LogCapture log;
    OmbrixCandidate application;
    EncryptionKeyManager::setKeyGenerator(std::move(generator));

    // Reads a fresh UserDefaults from the bundle's defaults file, so the check covers what was
    // written to disk, not only what is held in memory.
    EXPECT_EQ(platform::UserDefaults(bundle.defaultsFile()).boolForKey("NSQuitAlwaysKeepsWindows"), false);
    EXPECT_TRUE(log.contains(
        "[OmbrixCandidate] error: EncryptionKeyManager init failed \u2014 getEncryptionKey/SessionChanged not registered"));
    const auto& bridge = *application.kioskBridge();
    EXPECT_TRUE(bridge.hasQueryHandler("getAppInfo"));
    EXPECT_TRUE(bridge.hasNotificationHandler("ShutdownRequested"));
    // With no key manager, neither session handler is registered, while the other handlers still
    // are.
    EXPECT_FALSE(bridge.hasQueryHandler("getEncryptionKey"));
    EXPECT_FALSE(bridge.hasNotificationHandler("SessionChanged"));
    // The monitoring service must point at the delegate's own assessment object, not at a copy.
    EXPECT_EQ(application.appDelegate().monitoring().assessment(), &application.appDelegate().assessment());
}

// Something in place of the user-defaults file that cannot be used does not stop the
// start: the application comes up, says why the write was not made, and leaves it alone.
TEST_F(OmbrixCandidateTest, StartGoesOnWhenTheUserDefaultsFileCannotBeUsed) {
    // Only the unusable cases are run; each one places something in the defaults file's spot that
    // cannot be read.
    for (const auto& c : settingsFileCases()) {
        if (c.usable) continue;
        SCOPED_TRACE(c.name);
        TemporaryBundle bundle;
        c.place(bundle.defaultsFile());
        // Records the file's state before the start so the test can prove the failed save left it
        // untouched.
        const auto before = settingsFileFingerprint(bundle.defaultsFile());
        platform::LogCapture log;
        OmbrixCandidate application;
        EXPECT_TRUE(application.kioskBridge()->hasQueryHandler("getAppInfo"));
        EXPECT_TRUE(log.contains("[UserDefaults] error: Cannot read the user defaults at " +
                                 bundle.defaultsFile().string() + ": " + c.reason));
        EXPECT_TRUE(log.contains("[UserDefaults] error: Not saving the user defaults: " +
                                 bundle.defaultsFile().string() + " could not be read and is left as it is"));
        EXPECT_EQ(settingsFileFingerprint(bundle.defaultsFile()), before);
    }
}

// Checks that StartSurveillance reaches the monitoring service only when all three arguments are
// strings.
TEST_F(OmbrixCandidateTest, StartSurveillanceReachesTheMonitoringServiceOnlyWithThreeTexts) {
    TemporaryBundle bundle;
    OmbrixCandidate application;
    auto& bridge = *application.kioskBridge();
    ASSERT_TRUE(bridge.hasNotificationHandler("StartSurveillance"));
    auto& monitoring = application.appDelegate().monitoring();

    // A number as the third argument does not match the three-text signature, so no surveillance
    // parameters are set.
    EXPECT_EQ(query(bridge, R"(["StartSurveillance","no-host","exam-1",2])"), std::nullopt);
    EXPECT_FALSE(monitoring.surveillanceParams());

    EXPECT_EQ(query(bridge, R"(["StartSurveillance","no-host","exam-1","student-1"])"), std::nullopt);
    EXPECT_EQ(monitoring.surveillanceParams(), (MonitoringService::SurveillanceParams{"no-host", "exam-1", "student-1"}));
    // A matching message also hands the exam and student identifiers to the assessment.
    EXPECT_EQ(application.appDelegate().assessment().examUuid(), "exam-1");
    EXPECT_EQ(application.appDelegate().assessment().studentUuid(), "student-1");
}

// Checks that with the default key generator the start logs the generated key and registers both
// session handlers.
TEST_F(OmbrixCandidateTest, InitRegistersTheSessionHandlersWithAKeyManager) {
    TemporaryBundle bundle;
    platform::LogCapture log;
    OmbrixCandidate application;

    EXPECT_TRUE(application.appDelegate().encryptionKeyManager());
    EXPECT_TRUE(log.contains("[EncryptionKey] default: RSA key pair generated, public key SPKI: 294 bytes"));
    EXPECT_FALSE(log.contains("EncryptionKeyManager init failed"));
    EXPECT_TRUE(application.kioskBridge()->hasQueryHandler("getEncryptionKey"));
    EXPECT_TRUE(application.kioskBridge()->hasNotificationHandler("SessionChanged"));
}

// The device bridges are not yet attached right after construction; they are attached once the
// main loop has turned.
TEST_F(OmbrixCandidateTest, TheDeviceBridgesAttachOnTheMainLoopsFirstTurn) {
    TemporaryBundle bundle;
    OmbrixCandidate application;
    const auto& bridge = *application.kioskBridge();
    // Not yet while the window and the web view are made...
    // The first and the last of them (the others register only with a device present).
    for (const char* query : {"getAudioDevices", "getActiveNetworks"})
        EXPECT_FALSE(bridge.hasQueryHandler(query)) << query;
    // ...but on the first turn, before any page message (those are handled on the main loop).
    mainLoop.loop().runUntilIdle();
    for (const char* query : {"getAudioDevices", "getActiveNetworks"})
        EXPECT_TRUE(bridge.hasQueryHandler(query)) << query;
}

// The scene must carry its title and the "main" identifier, and have a content factory set.
TEST_F(OmbrixCandidateTest, SceneIsTheSingleMainWindowWithThePrimaryTitle) {
    TemporaryBundle bundle;
    OmbrixCandidate application;
    auto scene = application.body();
    EXPECT_EQ(scene.title, "Ombrix Candidate");
    EXPECT_EQ(scene.identifier, "main");
    EXPECT_TRUE(static_cast<bool>(scene.makeContent));
}

}  // namespace
