/*
 * Tests the getEncryptionKey and SessionChanged handlers: how the secret is decrypted and handed
 * on, which origin gets pinned, what is logged and traced on success and failure, and how messages
 * behave while the key pair is still being made. SessionHandlersTest builds the application after
 * installing a recording shared application and turns the main loop once, so each test starts with
 * all bridges attached. Its post helper sends a message with an explicit sender origin and runs
 * the loop until idle. SessionKeyInTheMakingTest replaces the key generator with one that blocks
 * on a promise, starts generation before the application exists, and posts without running the
 * loop, so a test can watch messages wait and then be answered once the key exists.
 */
#include "app/OmbrixCandidate.h"

#include "platform/core/Log.h"
#include "RecordingApplication.h"
#include "support/TestEncryption.h"
#include "support/TestEnvironment.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

// The exam page's URL and its origin; post sends as examOrigin by default, and showExamPage makes
// examPage the current page.
constexpr const char* examPage = "https://exam.example/exam";
const std::string examOrigin = "https://exam.example";

class SessionHandlersTest : public testing::Test {
protected:
    // The shared application must be set before the candidate is built, because the candidate is
    // built inside the fixture's constructor.
    SessionHandlersTest() {
        platform::setSharedApplication(&application);
        candidate = std::make_unique<OmbrixCandidate>();
        // The application's first main-loop turn (the last device bridges attach there).
        mainLoop.loop().runUntilIdle();
    }
    // The candidate is destroyed while the recording application is still the shared one, and only
    // then is the pointer cleared.
    ~SessionHandlersTest() override {
        candidate.reset();
        platform::setSharedApplication(nullptr);
    }

    KioskBridge& bridge() { return *candidate->kioskBridge(); }
    // Only valid when a key manager exists; every fixture test relies on the default generator
    // having succeeded.
    const std::string& publicKey() { return candidate->appDelegate().encryptionKeyManager()->publicKeyBase64(); }

    // One page message from the top frame, sent by the exam page, handled to its end.
    std::optional<std::string> post(const JsonValue& message, const std::string& sender = examOrigin) {
        std::optional<std::string> reply;
        bool replied = false;
        // The message is encoded to JSON text here, and the sender is passed as the origin of the
        // page that posted it.
        bridge().didReceiveScriptMessage(true, message.encode().value(), [&](std::optional<std::string> text) {
            reply = std::move(text);
            replied = true;
        }, sender);
        mainLoop.loop().runUntilIdle();
        EXPECT_TRUE(replied);
        return reply;
    }
    // SessionChanged is a notification, so its reply is always the empty one; results show up in
    // the bridge, the deliverer, the log and the spans.
    void sessionChanged(const std::string& ciphertext, const std::string& token, const std::string& sender = examOrigin) {
        EXPECT_EQ(post(JsonValue::array({"SessionChanged", ciphertext, token}), sender), std::nullopt);
    }

    // The exam page is shown; the web view's deliverer records each secret it hands to
    // the page.
    void showExamPage() {
        // Makes the exam page's origin the current one, so a secret pinned to it can be delivered.
        bridge().setCurrentAppAuthOrigin(AppAuthSchemeHandler::Origin::init(platform::Url::parse(examPage)));
        // Replaces the web view's delivery with a recorder, so each test can count how many
        // secrets reached the page and which ones.
        bridge().setAppAuthSecretDeliverer([this](const std::string& secret) { delivered.push_back(secret); });
    }
    // Returns std::nullopt when the bridge holds no auth context, otherwise the secret and token
    // it would use.
    std::optional<std::pair<std::string, std::string>> bridgeCredentials() {
        auto context = bridge().appAuthContext();
        if (!context) return std::nullopt;
        return std::pair{context->secret, context->token};
    }
    // Counts the lines that begin with this text (rfind at position 0 is a prefix test); one such
    // line is written per accepted secret.
    static int credentialLines(const platform::LogCapture& log) {
        int count = 0;
        for (const auto& record : log.records()) {
            if (record.message.rfind("credentials received (secret decrypted: ", 0) == 0) ++count;
        }
        return count;
    }

    // No text of the session may appear in a log line or on a span.
    void expectNowhere(const platform::LogCapture& log, const std::vector<std::string>& texts) {
        for (const auto& text : texts) {
            EXPECT_FALSE(log.contains(text)) << text;
            for (const auto& span : tracing.processor().spans()) {
                EXPECT_EQ(span.statusDescription.find(text), std::string::npos) << span.name;
                for (const auto& [key, value] : span.attributes) {
                    if (value.isString()) {
                        EXPECT_EQ(value.asString().find(text), std::string::npos) << key;
                    }
                }
            }
        }
    }

    ScopedManualLoop mainLoop;
    TemporaryBundle bundle;
    ScopedTracing tracing;
    RecordingApplication application;
    std::unique_ptr<OmbrixCandidate> candidate;
    // Filled by the deliverer set in showExamPage; it stays empty in tests that never call it.
    std::vector<std::string> delivered;
};

// Checks the public key answer is stable across calls and that extra arguments are rejected.
TEST_F(SessionHandlersTest, GetEncryptionKeyAnswersTheSamePublicKeyEveryTime) {
    ASSERT_TRUE(bridge().hasQueryHandler("getEncryptionKey"));
    const auto first = post(JsonValue::array({"getEncryptionKey"}));
    ASSERT_TRUE(first);
    EXPECT_EQ(JsonValue::parse(*first), JsonValue(publicKey()));
    // A second query returns the same text, so the key pair is made once and reused.
    EXPECT_EQ(post(JsonValue::array({"getEncryptionKey"})), first);
    // Arguments do not match the empty signature: the empty reply.
    EXPECT_EQ(post(JsonValue::array({"getEncryptionKey", "x"})), std::nullopt);
}

TEST_F(SessionHandlersTest, SessionChangedHandsTheSecretAndTokenOnAndRecordsOnlySuccess) {
    showExamPage();
    platform::LogCapture log;
    // Encrypts with the application's own public key, so the handler's decryption path is the one
    // under test.
    const auto ciphertext = encryptForPublicKey(publicKey(), "s3cr3t-value");
    sessionChanged(ciphertext, "t0ken-value");

    EXPECT_EQ(delivered, std::vector<std::string>{"s3cr3t-value"});
    EXPECT_EQ(bridgeCredentials(), (std::pair<std::string, std::string>{"s3cr3t-value", "t0ken-value"}));
    EXPECT_EQ(credentialLines(log), 1);

    const auto spans = tracing.processor().spansNamed("SessionChanged");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].status, tracing::StatusCode::Ok);
    // Exactly one attribute on success; any other attribute added to the span would fail this
    // check.
    ASSERT_EQ(spans[0].attributes.size(), 1u);
    EXPECT_EQ(spans[0].attributes[0].first, "session.decrypt_ok");
    EXPECT_EQ(spans[0].attributes[0].second, tracing::AttributeValue(true));
    // Only the first 32 characters of the ciphertext are looked for, so even a partly logged
    // ciphertext would be caught.
    expectNowhere(log, {"s3cr3t-value", "t0ken-value", ciphertext.substr(0, 32)});
}

// Checks the order of the handoff: the supervisor takes the new credentials before the bridge is
// updated.
TEST_F(SessionHandlersTest, TheSupervisorHasTheCredentialsBeforeTheBridge) {
    showExamPage();
    sessionChanged(encryptForPublicKey(publicKey(), "first"), "token");
    ASSERT_EQ(bridgeCredentials(), (std::pair<std::string, std::string>{"first", "token"}));

    // The supervisor logs when it takes the credentials; at that moment the bridge must
    // still hold the earlier ones. (The same token keeps the pin, so the bridge shows
    // the new secret as soon as it has it.)
    std::vector<std::optional<std::pair<std::string, std::string>>> bridgeWhenSupervisorTook;
    // setLogSink returns the previous sink, which is restored at once after the message so capture
    // in other tests is not affected.
    auto previous = platform::setLogSink([&](const platform::LogRecord& record) {
        // Takes a snapshot of the bridge at the exact moment the supervisor logs, which is the
        // only way to see the order of the two updates.
        if (record.message.rfind("credentials received", 0) == 0) bridgeWhenSupervisorTook.push_back(bridgeCredentials());
    });
    sessionChanged(encryptForPublicKey(publicKey(), "second"), "token");
    platform::setLogSink(std::move(previous));

    ASSERT_EQ(bridgeWhenSupervisorTook.size(), 1u);
    EXPECT_EQ(bridgeWhenSupervisorTook[0], (std::pair<std::string, std::string>{"first", "token"}));
    EXPECT_EQ(bridgeCredentials(), (std::pair<std::string, std::string>{"second", "token"}));
}

// After one accepted secret, each kind of bad ciphertext must be rejected without replacing or
// re-delivering the earlier credentials.
TEST_F(SessionHandlersTest, AFailedMessageAfterAGoodOneKeepsTheFirstCredentials) {
    showExamPage();
    sessionChanged(encryptForPublicKey(publicKey(), "good-secret"), "good-token");
    ASSERT_EQ(delivered.size(), 1u);

    // A valid ciphertext with CR LF inserted at offset 100, so only the Base64 check can reject
    // it.
    auto withLineBreak = encryptForPublicKey(publicKey(), "bad-secret");
    withLineBreak.insert(100, "\r\n");
    struct Case {
        const char* what;
        std::string ciphertext;
        // Expected message prefixes from the key manager, in order; an empty list means the key
        // manager logs nothing for that case.
        std::vector<std::string> keyLines;  // prefixes
    };
    const Case cases[] = {
        {"line break in the Base64", withLineBreak, {"decrypt: invalid base64 input"}},
        {"PKCS #1 v1.5", encryptForPublicKey(publicKey(), "bad-secret", TestPadding::Pkcs1v15), {"decrypt failed: "}},
        {"OAEP SHA-1", encryptForPublicKey(publicKey(), "bad-secret", TestPadding::OaepSha1), {"decrypt failed: "}},
        {"not UTF-8", encryptForPublicKey(publicKey(), std::vector<std::uint8_t>{0xC3, 0x28}), {}},
    };
    for (const auto& c : cases) {
        // Spans and log capture are reset for each case, so counts below cover that case alone.
        tracing.processor().clear();
        platform::LogCapture log;
        sessionChanged(c.ciphertext, "bad-token");

        EXPECT_EQ(bridgeCredentials(), (std::pair<std::string, std::string>{"good-secret", "good-token"})) << c.what;
        EXPECT_EQ(credentialLines(log), 0) << c.what;
        EXPECT_EQ(delivered.size(), 1u) << c.what;

        std::vector<std::string> keyLines, appLines;
        for (const auto& record : log.records()) {
            // Every line written for a failed secret must be at Error level, whichever component
            // wrote it.
            EXPECT_EQ(record.level, platform::LogLevel::Error) << c.what;
            if (record.category == "EncryptionKey") keyLines.push_back(record.message);
            if (record.category == "OmbrixCandidate") appLines.push_back(record.message);
        }
        ASSERT_EQ(keyLines.size(), c.keyLines.size()) << c.what;
        for (std::size_t i = 0; i < keyLines.size(); ++i) EXPECT_EQ(keyLines[i].rfind(c.keyLines[i], 0), 0u) << c.what;
        EXPECT_EQ(appLines, std::vector<std::string>{"SessionChanged: failed to decrypt session secret"}) << c.what;
        // The key manager's line comes before the handler's.
        if (!keyLines.empty()) {
            EXPECT_EQ(log.records().back().category, "OmbrixCandidate") << c.what;
        }

        const auto spans = tracing.processor().spansNamed("SessionChanged");
        ASSERT_EQ(spans.size(), 1u) << c.what;
        EXPECT_EQ(spans[0].status, tracing::StatusCode::Error) << c.what;
        EXPECT_EQ(spans[0].statusDescription, "Failed to decrypt session secret") << c.what;
        EXPECT_EQ(spans[0].attributes.size(), 1u) << c.what;
        EXPECT_EQ(*tracing::findAttribute(spans[0].attributes, "session.decrypt_ok"), tracing::AttributeValue(false));
        // The accepted secret and token from earlier must also stay out of the log and the spans
        // written for the failure.
        expectNowhere(log, {"good-secret", "good-token", "bad-token", c.ciphertext.substr(0, 32)});
    }
}

// Calls the handler directly with values the bridge would never pass, to reach the handler's own
// checks; each must leave a span but no log line.
TEST_F(SessionHandlersTest, AnInvalidPayloadIsRecordedWithoutALogLine) {
    auto& keys = *candidate->appDelegate().encryptionKeyManager();
    const auto good = encryptForPublicKey(publicKey(), "secret");
    struct Case {
        const char* what;
        KioskBridge::Values values;
        // When true, the handler gets an empty weak reference, as if the delegate had already been
        // destroyed.
        bool delegateGone;
    };
    const Case cases[] = {
        {"secret not text", {1.0, std::string("token")}, false},
        {"token not text", {good, true}, false},
        {"arguments missing", {}, false},
        {"delegate gone", {good, std::string("token")}, true},
    };
    for (const auto& c : cases) {
        tracing.processor().clear();
        platform::LogCapture log;
        // weakReference() gives a live reference; a default-constructed weak_ptr stands for a
        // destroyed delegate.
        std::weak_ptr<AppDelegate> delegate =
            c.delegateGone ? std::weak_ptr<AppDelegate>() : candidate->appDelegate().weakReference();
        OmbrixCandidate::handleSessionChanged(c.values, delegate, keys, bridge());
        // The handler may defer work to the main loop, so the loop is turned before its results
        // are checked.
        mainLoop.loop().runUntilIdle();

        EXPECT_TRUE(log.records().empty()) << c.what;
        // No case may create an auth context, since showExamPage was never called and no payload
        // is valid.
        EXPECT_EQ(bridgeCredentials(), std::nullopt) << c.what;
        const auto spans = tracing.processor().spansNamed("SessionChanged");
        ASSERT_EQ(spans.size(), 1u) << c.what;
        EXPECT_EQ(spans[0].status, tracing::StatusCode::Error) << c.what;
        EXPECT_EQ(spans[0].statusDescription, "Invalid SessionChanged payload") << c.what;
        EXPECT_EQ(*tracing::findAttribute(spans[0].attributes, "session.decrypt_ok"), tracing::AttributeValue(false));
    }

    // Through the bridge, arguments that do not spell "ss" never reach the handler.
    tracing.processor().clear();
    // One argument, or a number as the second, does not spell the "ss" signature; the bridge drops
    // these before the handler, so no span is made.
    EXPECT_EQ(post(JsonValue::array({"SessionChanged", good})), std::nullopt);
    EXPECT_EQ(post(JsonValue::array({"SessionChanged", good, 1})), std::nullopt);
    EXPECT_TRUE(tracing.processor().spansNamed("SessionChanged").empty());
}

// An empty secret and an empty token are delivered and stored like any other values and still log
// one credentials line.
TEST_F(SessionHandlersTest, AnEmptyTokenIsHandedOnLikeAnyOther) {
    showExamPage();
    platform::LogCapture log;
    sessionChanged(encryptForPublicKey(publicKey(), ""), "");
    EXPECT_EQ(delivered, std::vector<std::string>{""});
    EXPECT_EQ(bridgeCredentials(), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(credentialLines(log), 1);
}

// Uses no fixture, so the failing generator can be installed before the application is built and
// put back after it is destroyed.
TEST(SessionHandlersRegistration, WithoutAKeyManagerNeitherHandlerExists) {
    ScopedManualLoop mainLoop;
    TemporaryBundle bundle;
    auto previous = EncryptionKeyManager::setKeyGenerator(
        [](std::stop_token) { return platform::Result<platform::RsaPrivateKeyPtr>(platform::Error("OpenSSL", 3, "no entropy")); });
    platform::LogCapture log;
    {
        OmbrixCandidate candidate;
        EXPECT_FALSE(candidate.appDelegate().encryptionKeyManager());
        EXPECT_FALSE(candidate.kioskBridge()->hasQueryHandler("getEncryptionKey"));
        EXPECT_FALSE(candidate.kioskBridge()->hasNotificationHandler("SessionChanged"));
    }
    EncryptionKeyManager::setKeyGenerator(std::move(previous));
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.category == "EncryptionKey" || record.category == "OmbrixCandidate") {
            lines.push_back("[" + record.category + "] " + record.message);
        }
    }
    // Exactly these two lines in this order: the key manager's failure first, then the
    // application's notice that the handlers were not registered.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[EncryptionKey] RSA key generation failed: no entropy",
                         "[OmbrixCandidate] EncryptionKeyManager init failed \u2014 getEncryptionKey/SessionChanged not registered"}));
}

// The origin pinned is that of the page that sent "SessionChanged", even when another
// page is shown by the time the message is handled; that page gets neither the secret
// nor a context.
TEST_F(SessionHandlersTest, SessionChangedPinsThePageThatSentItNotThePageShown) {
    showExamPage();
    // The shown page changes to a different port after the exam page was set, so the current
    // origin no longer matches the sender's.
    bridge().setCurrentAppAuthOrigin(AppAuthSchemeHandler::Origin{"https", "exam.example", 8443});
    sessionChanged(encryptForPublicKey(publicKey(), "s3cr3t-value"), "t0ken-value");
    EXPECT_EQ(bridge().pinnedAppAuthOrigin(), (AppAuthSchemeHandler::Origin{"https", "exam.example", std::nullopt}));
    // The shown origin differs from the pinned one, so neither the secret nor a context reaches
    // it.
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(bridgeCredentials(), std::nullopt);

    // A sender without an http(s) origin pins nothing.
    sessionChanged(encryptForPublicKey(publicKey(), "other"), "other-token", "null");
    EXPECT_EQ(bridge().pinnedAppAuthOrigin(), std::nullopt);
    EXPECT_TRUE(delivered.empty());
}

// The key pair is still being made on its worker when the application starts, as in the
// real start. The generation waits for the test's release (bounded, so that a start that
// waited for it on the main thread fails the test instead of hanging it).
class SessionKeyInTheMakingTest : public testing::Test {
protected:
    // Shared between the test and the reply callback, so a reply that comes only after several
    // loop turns can still be recorded.
    struct Reply {
        bool replied = false;
        std::optional<std::string> text;
    };

    SessionKeyInTheMakingTest() { platform::setSharedApplication(&application); }
    // Releases the generator first so a worker still waiting returns at once, drops the
    // generation, restores the previous generator, then destroys the candidate.
    ~SessionKeyInTheMakingTest() override {
        release();
        started.reset();
        EncryptionKeyManager::setKeyGenerator(std::move(previousGenerator));
        candidate.reset();
        platform::setSharedApplication(nullptr);
    }

    // The generator captures the shared future by value, so the worker never refers to the
    // fixture; it waits at most 10 seconds, then fails or makes a real key.
    void startWithKeyGeneration(bool succeeds) {
        previousGenerator = EncryptionKeyManager::setKeyGenerator([released = released, succeeds](std::stop_token) {
            released.wait_for(std::chrono::seconds(10));
            if (!succeeds) return platform::Result<platform::RsaPrivateKeyPtr>(platform::Error("OpenSSL", 3, "no entropy"));
            return platform::createRandomRsaKey(EncryptionKeyManager::keySizeInBits);
        });
        // The generation is started before the application is built, so the application finds a
        // key pair still in the making.
        started.emplace(EncryptionKeyManager::startGeneratingKeyPair());
        candidate = std::make_unique<OmbrixCandidate>();
        mainLoop.loop().runUntilIdle();
    }
    // A promise can be satisfied only once (a second set_value throws std::future_error), so
    // releasedOnce keeps the destructor's call from repeating a test's call.
    void release() {
        if (!releasedOnce) releaser.set_value();
        releasedOnce = true;
    }

    // Unlike the other fixture's post, this does not run the loop, so a test can check that the
    // reply is still pending.
    std::shared_ptr<Reply> post(const JsonValue& message) {
        auto reply = std::make_shared<Reply>();
        candidate->kioskBridge()->didReceiveScriptMessage(
            true, message.encode().value(),
            [reply](std::optional<std::string> text) {
                reply->replied = true;
                reply->text = std::move(text);
            },
            "https://exam.example");
        return reply;
    }
    // While the key is made, the main loop goes on: other messages are answered.
    void expectTheMainLoopTurns() {
        auto appInfo = post(JsonValue::array({"getAppInfo"}));
        mainLoop.loop().runUntilIdle();
        EXPECT_TRUE(appInfo->replied);
        EXPECT_TRUE(appInfo->text.has_value());
    }
    // Counts spans named SessionChanged plus any span whose string attribute names either session
    // message, such as a bridge query span.
    std::size_t sessionSpans() {
        std::size_t count = tracing.processor().spansNamed("SessionChanged").size();
        for (const auto& span : tracing.processor().spans()) {
            for (const auto& [key, value] : span.attributes) {
                if (value.isString() && (value.asString() == "getEncryptionKey" || value.asString() == "SessionChanged"))
                    ++count;
            }
        }
        return count;
    }

    ScopedManualLoop mainLoop;
    TemporaryBundle bundle;
    ScopedTracing tracing;
    RecordingApplication application;
    std::promise<void> releaser;
    std::shared_future<void> released = releaser.get_future().share();
    bool releasedOnce = false;
    EncryptionKeyManager::KeyGenerator previousGenerator;
    // Holds the running generation from startGeneratingKeyPair until the destructor resets it.
    std::optional<EncryptionKeyManager::KeyPairGeneration> started;
    std::unique_ptr<OmbrixCandidate> candidate;
};

// A key query made before the key exists waits and is answered with the real public key once
// generation ends.
TEST_F(SessionKeyInTheMakingTest, AQueryWhileTheKeyIsMadeIsAnsweredOnceItIsThere) {
    startWithKeyGeneration(/*succeeds=*/true);
    auto key = post(JsonValue::array({"getEncryptionKey"}));
    mainLoop.loop().runUntilIdle();
    EXPECT_FALSE(key->replied);
    expectTheMainLoopTurns();
    EXPECT_FALSE(key->replied);
    // The key manager does not exist yet, so the query cannot have been answered from it.
    EXPECT_FALSE(candidate->appDelegate().encryptionKeyManager());

    release();
    // The real key is made now, on a worker of lowered priority: slow on a busy machine.
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return key->replied; }, generousLimit(std::chrono::seconds(60))));
    const auto& keys = candidate->appDelegate().encryptionKeyManager();
    ASSERT_TRUE(keys);
    ASSERT_TRUE(key->text);
    EXPECT_EQ(JsonValue::parse(*key->text), JsonValue(keys->publicKeyBase64()));
    const auto spans = tracing.processor().spansNamed("KioskBridge.Query");
    ASSERT_FALSE(spans.empty());
    // The waiting query is traced as a bridge query, and its last span ends in Ok.
    EXPECT_EQ(spans.back().status, tracing::StatusCode::Ok);

    // The session secret encrypted for that key is then taken as usual.
    candidate->kioskBridge()->setCurrentAppAuthOrigin(AppAuthSchemeHandler::Origin::init(platform::Url::parse(examPage)));
    // A secret encrypted for the key that now exists is accepted like in the fixture tests.
    auto changed = post(JsonValue::array({"SessionChanged", encryptForPublicKey(keys->publicKeyBase64(), "s3cr3t"), "t0ken"}));
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return changed->replied; }));
    ASSERT_TRUE(candidate->kioskBridge()->appAuthContext());
    EXPECT_EQ(candidate->kioskBridge()->appAuthContext()->secret, "s3cr3t");
}

// A generation that fails after the start went on ends as one that failed before it: the
// key manager's line and the application's line once, no session handler, and both
// messages, those that waited and those that come later, answered as names without a
// handler: the empty reply and no span.
TEST_F(SessionKeyInTheMakingTest, AFailedGenerationLeavesBothMessagesWithoutAHandler) {
    // Log capture starts before generation so both failure lines are caught whenever the worker
    // writes them.
    platform::LogCapture log;
    startWithKeyGeneration(/*succeeds=*/false);
    auto waitingKey = post(JsonValue::array({"getEncryptionKey"}));
    // Sent while the key is being made, so both messages wait for the outcome along with the key
    // query.
    auto waitingSession = post(JsonValue::array({"SessionChanged", "AAAA", "token"}));
    mainLoop.loop().runUntilIdle();
    EXPECT_FALSE(waitingKey->replied);
    EXPECT_FALSE(waitingSession->replied);
    expectTheMainLoopTurns();

    release();
    // Once the failed outcome is known, the waiting messages are answered rather than left
    // pending.
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return waitingKey->replied && waitingSession->replied; }));
    auto laterKey = post(JsonValue::array({"getEncryptionKey"}));
    auto laterSession = post(JsonValue::array({"SessionChanged", "AAAA", "token"}));
    mainLoop.loop().runUntilIdle();
    // Messages that waited and messages sent afterwards must all get the empty reply, the same as
    // names with no handler.
    for (const auto& reply : {waitingKey, waitingSession, laterKey, laterSession}) {
        EXPECT_TRUE(reply->replied);
        EXPECT_EQ(reply->text, std::nullopt);
    }
    // Neither waiting nor later session messages leave any span, since no handler ever ran for
    // them.
    EXPECT_EQ(sessionSpans(), 0u);
    EXPECT_FALSE(candidate->appDelegate().encryptionKeyManager());
    EXPECT_FALSE(candidate->kioskBridge()->hasQueryHandler("getEncryptionKey"));
    EXPECT_FALSE(candidate->kioskBridge()->hasNotificationHandler("SessionChanged"));

    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        // Other components' lines are ignored; the two expected lines must each be at Error level
        // and appear once.
        if (record.category != "EncryptionKey" && record.category != "OmbrixCandidate") continue;
        EXPECT_EQ(record.level, platform::LogLevel::Error) << record.message;
        lines.push_back("[" + record.category + "] " + record.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[EncryptionKey] RSA key generation failed: no entropy",
                         "[OmbrixCandidate] EncryptionKeyManager init failed \u2014 getEncryptionKey/SessionChanged not registered"}));
}

}  // namespace
