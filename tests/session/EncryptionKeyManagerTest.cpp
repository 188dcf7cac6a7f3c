#include "session/EncryptionKeyManager.h"

#include "platform/core/Log.h"
#include "support/TestEncryption.h"
#include "support/TestEnvironment.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <filesystem>
#include <future>
#include <iterator>
#include <thread>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> linesOfCategory(const platform::LogCapture& log, const std::string& category) {
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.category == category) lines.push_back(record.message);
    }
    return lines;
}

// A key whose public half or whose export fails, around a real key.
class BrokenKey final : public platform::RsaPrivateKey, public platform::RsaPublicKey {
public:
    enum class Fault { noPublicKey, exportFails };
    explicit BrokenKey(Fault fault) : fault_(fault) {}

    std::shared_ptr<const platform::RsaPublicKey> publicKey() const override {
        if (fault_ == Fault::noPublicKey) return nullptr;
        return std::shared_ptr<const platform::RsaPublicKey>(std::make_shared<BrokenKey>(fault_));
    }
    platform::Result<Bytes> decryptOaepSha256(std::span<const std::uint8_t>) const override {
        return platform::Error("test", 1, "not a key");
    }
    platform::Result<Bytes> externalRepresentation() const override {
        return platform::Error("test", 2, "the key cannot be exported");
    }

private:
    Fault fault_;
};

// Counts the threads that have ended past their thread-local clean-up, as a joined one has.
std::atomic<int> endedThreads = 0;
struct EndOfThread {
    ~EndOfThread() { ++endedThreads; }
};

// A generator that waits for its release and marks its thread to be counted when it ends.
EncryptionKeyManager::KeyGenerator heldGenerator(std::shared_future<void> released) {
    return [released](std::stop_token) {
        thread_local EndOfThread marker;
        (void)marker;
        released.wait();
        return platform::createRandomRsaKey(EncryptionKeyManager::keySizeInBits);
    };
}

// One real key for the cases that need any key: making keys is slow under the sanitizers.
platform::RsaPrivateKeyPtr oneKey() {
    static const auto key = platform::createRandomRsaKey(EncryptionKeyManager::keySizeInBits).value();
    return key;
}

std::ptrdiff_t threadCount() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

class EncryptionKeyManagerTest : public testing::Test {
protected:
    // A key made on a worker of lowered priority takes its time on a busy machine.
    const std::chrono::milliseconds keyLimit = generousLimit(std::chrono::seconds(60));
    ScopedManualLoop mainLoop;
    TemporaryBundle bundle;
};

TEST_F(EncryptionKeyManagerTest, PublicKeyIsOpenSslsOwnSubjectPublicKeyInfoOfA2048BitKey) {
    platform::LogCapture log;
    const auto keys = EncryptionKeyManager::make();
    ASSERT_TRUE(keys);

    const auto& text = keys->publicKeyBase64();
    EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
    const auto der = EncryptionKeyManager::decodeBase64(text);
    ASSERT_TRUE(der);
    ASSERT_EQ(der->size(), 294u);
    const Bytes head = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                        0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0x0F, 0x00};
    EXPECT_EQ(Bytes(der->begin(), der->begin() + 24), head);

    const auto parsed = parseSubjectPublicKeyInfo(*der);
    EXPECT_EQ(parsed.reencoded, *der);
    EXPECT_EQ(parsed.pkcs1, Bytes(der->begin() + 24, der->end()));
    EXPECT_EQ(parsed.bits, 2048);
    EXPECT_EQ(parsed.exponent, 65537u);

    EXPECT_EQ(linesOfCategory(log, "EncryptionKey"),
              std::vector<std::string>{"RSA key pair generated, public key SPKI: 294 bytes"});
    EXPECT_FALSE(log.contains(text));
}

TEST_F(EncryptionKeyManagerTest, EachManagerHasItsOwnKeyAndItsTextNeverChanges) {
    const auto first = EncryptionKeyManager::make();
    const auto second = EncryptionKeyManager::make();
    ASSERT_TRUE(first && second);
    const auto text = first->publicKeyBase64();
    EXPECT_NE(text, second->publicKeyBase64());
    first->decrypt(encryptForPublicKey(text, "secret"));
    EXPECT_EQ(first->publicKeyBase64(), text);
    // A secret encrypted for another key pair does not decrypt.
    EXPECT_EQ(first->decrypt(encryptForPublicKey(second->publicKeyBase64(), "secret")), std::nullopt);
}

TEST_F(EncryptionKeyManagerTest, DerLengthsTakeOneTwoOrThreeBytes) {
    const std::pair<std::size_t, Bytes> cases[] = {
        {0, {0x00}},         {1, {0x01}},         {127, {0x7F}},        {128, {0x81, 0x80}}, {255, {0x81, 0xFF}},
        {256, {0x82, 0x01, 0x00}}, {271, {0x82, 0x01, 0x0F}}, {290, {0x82, 0x01, 0x22}}, {65535, {0x82, 0xFF, 0xFF}},
    };
    for (const auto& [length, bytes] : cases) EXPECT_EQ(EncryptionKeyManager::derLengthBytes(length), bytes) << length;
}

TEST_F(EncryptionKeyManagerTest, SubjectPublicKeyInfoWrapsAnyKeyLength) {
    // A short key: every length fits in one byte.
    const Bytes shortKey = {0xAA, 0xBB};
    Bytes expected = {0x30, 0x14, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01,
                      0x01, 0x05, 0x00, 0x03, 0x03, 0x00, 0xAA, 0xBB};
    EXPECT_EQ(EncryptionKeyManager::subjectPublicKeyInfo(shortKey), expected);

    // 150 bytes of key: the BIT STRING takes 0x81, the whole 0x81 as well.
    const auto medium = EncryptionKeyManager::subjectPublicKeyInfo(Bytes(150, 0x11));
    EXPECT_EQ(medium.size(), 1 + 2 + 15 + 1 + 2 + 1 + 150u);
    EXPECT_EQ(Bytes(medium.begin(), medium.begin() + 3), (Bytes{0x30, 0x81, 0xA9}));
    EXPECT_EQ(Bytes(medium.begin() + 18, medium.begin() + 22), (Bytes{0x03, 0x81, 0x97, 0x00}));
}

TEST_F(EncryptionKeyManagerTest, Base64DecodingIsStrict) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YWJjZA==", "abcd"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"YQ", std::nullopt},          // padding missing
        {"YQ=", std::nullopt},         // padding short
        {"YWJj\n", std::nullopt},      // trailing line break
        {"YW\nJj", std::nullopt},      // line break inside
        {"YW\r\nJj", std::nullopt},
        {" YWJj", std::nullopt},       // white space
        {"YWJ j", std::nullopt},
        {"YW\tJj", std::nullopt},
        {"Y===", std::nullopt},        // too much padding
        {"====", std::nullopt},
        {"YQ==YWJj", std::nullopt},    // padding before the end
        {"YW=j", std::nullopt},
        {"-_-_", std::nullopt},        // URL-safe alphabet
        {"YW*j", std::nullopt},
        {std::string("YW\0j", 4), std::nullopt},
    };
    for (const auto& [text, decoded] : cases) {
        const auto result = EncryptionKeyManager::decodeBase64(text);
        if (decoded) {
            ASSERT_TRUE(result) << text;
            EXPECT_EQ(std::string(result->begin(), result->end()), *decoded) << text;
        } else {
            EXPECT_EQ(result, std::nullopt) << text;
        }
    }
    for (std::size_t length = 0; length < 8; ++length) {
        Bytes bytes;
        for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<std::uint8_t>(0xF0 + i * 7));
        EXPECT_EQ(EncryptionKeyManager::decodeBase64(EncryptionKeyManager::encodeBase64(bytes)), bytes) << length;
    }
}

TEST_F(EncryptionKeyManagerTest, DecryptsOnlyOaepWithSha256AndAnEmptyLabel) {
    const auto keys = EncryptionKeyManager::make();
    ASSERT_TRUE(keys);
    const auto& key = keys->publicKeyBase64();

    struct Case {
        const char* what;
        std::string ciphertext;
        std::optional<std::string> result;
        std::vector<std::string> keyLines;  // prefixes of the key manager's lines
    };
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9D\x84\x9E";
    auto withLineBreak = encryptForPublicKey(key, "session-secret");
    withLineBreak.insert(64, "\n");
    const Case cases[] = {
        {"OAEP SHA-256", encryptForPublicKey(key, "session-secret"), "session-secret", {}},
        {"multi-byte UTF-8", encryptForPublicKey(key, utf8), utf8, {}},
        {"empty plaintext", encryptForPublicKey(key, ""), "", {}},
        {"PKCS #1 v1.5", encryptForPublicKey(key, "session-secret", TestPadding::Pkcs1v15), std::nullopt,
         {"decrypt failed: "}},
        {"OAEP SHA-1", encryptForPublicKey(key, "session-secret", TestPadding::OaepSha1), std::nullopt,
         {"decrypt failed: "}},
        {"OAEP SHA-256 with MGF1 SHA-1", encryptForPublicKey(key, "session-secret", TestPadding::OaepSha256WithSha1Mgf1),
         std::nullopt, {"decrypt failed: "}},
        {"OAEP SHA-256 with a label", encryptForPublicKey(key, "session-secret", TestPadding::OaepSha256WithLabel),
         std::nullopt, {"decrypt failed: "}},
        {"empty ciphertext", "", std::nullopt, {"decrypt failed: "}},
        {"line break in the Base64", withLineBreak, std::nullopt, {"decrypt: invalid base64 input"}},
        {"not Base64", "session-secret", std::nullopt, {"decrypt: invalid base64 input"}},
        {"not UTF-8", encryptForPublicKey(key, Bytes{0x61, 0xFF, 0xFE}), std::nullopt, {}},
        {"a lone continuation byte", encryptForPublicKey(key, Bytes{0x80}), std::nullopt, {}},
        {"an overlong slash", encryptForPublicKey(key, Bytes{0xC0, 0xAF}), std::nullopt, {}},
        {"a surrogate", encryptForPublicKey(key, Bytes{0xED, 0xA0, 0x80}), std::nullopt, {}},
        {"a truncated sequence", encryptForPublicKey(key, Bytes{0x61, 0xE2, 0x9C}), std::nullopt, {}},
    };
    for (const auto& c : cases) {
        platform::LogCapture log;
        EXPECT_EQ(keys->decrypt(c.ciphertext), c.result) << c.what;
        const auto lines = linesOfCategory(log, "EncryptionKey");
        ASSERT_EQ(lines.size(), c.keyLines.size()) << c.what;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].rfind(c.keyLines[i], 0), 0u) << c.what << ": " << lines[i];
            // The platform's error text follows the prefix.
            if (c.keyLines[i].back() == ' ') {
                EXPECT_GT(lines[i].size(), c.keyLines[i].size()) << c.what;
            }
        }
        for (const auto& record : log.records()) EXPECT_EQ(record.level, platform::LogLevel::Error) << c.what;
        EXPECT_FALSE(log.contains("session-secret")) << c.what;
        if (!c.ciphertext.empty()) {
            EXPECT_FALSE(log.contains(c.ciphertext.substr(0, 40))) << c.what;
        }
    }
}

TEST_F(EncryptionKeyManagerTest, MakingFailsAtEachStepWithItsOwnLine) {
    struct Case {
        const char* what;
        platform::Result<platform::RsaPrivateKeyPtr> generated;
        std::string line;
    };
    const Case cases[] = {
        {"generation fails", platform::Error("OpenSSL", 3, "no entropy"), "RSA key generation failed: no entropy"},
        {"no public key", platform::RsaPrivateKeyPtr(std::make_shared<BrokenKey>(BrokenKey::Fault::noPublicKey)),
         "Failed to extract public key from generated key pair"},
        {"export fails", platform::RsaPrivateKeyPtr(std::make_shared<BrokenKey>(BrokenKey::Fault::exportFails)),
         "Failed to export public key: the key cannot be exported"},
    };
    for (const auto& c : cases) {
        platform::LogCapture log;
        EXPECT_EQ(EncryptionKeyManager::make(c.generated), nullptr) << c.what;
        ASSERT_EQ(log.records().size(), 1u) << c.what;
        EXPECT_EQ(log.records()[0].category, "EncryptionKey");
        EXPECT_EQ(log.records()[0].level, platform::LogLevel::Error);
        EXPECT_EQ(log.records()[0].message, c.line);
    }
}

TEST_F(EncryptionKeyManagerTest, AGenerationStartedEarlyRunsOnAWorkerAndServesTheNextMakingOnly) {
    std::atomic<int> generations = 0;
    std::atomic<bool> onWorker = false;
    const auto caller = std::this_thread::get_id();
    auto previous = EncryptionKeyManager::setKeyGenerator([&](std::stop_token) {
        ++generations;
        onWorker = std::this_thread::get_id() != caller;
        return platform::createRandomRsaKey(EncryptionKeyManager::keySizeInBits);
    });

    const auto started = EncryptionKeyManager::startGeneratingKeyPair();
    std::optional<std::unique_ptr<EncryptionKeyManager>> early;
    EncryptionKeyManager::makeWhenKeyIsReady([&](std::unique_ptr<EncryptionKeyManager> made) { early = std::move(made); });
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return early.has_value(); }, keyLimit));
    ASSERT_TRUE(*early);
    EXPECT_EQ(generations, 1);
    EXPECT_TRUE(onWorker);

    const auto later = EncryptionKeyManager::make();
    ASSERT_TRUE(later);
    EXPECT_EQ(generations, 2);
    EXPECT_FALSE(onWorker);
    EXPECT_NE((*early)->publicKeyBase64(), later->publicKeyBase64());
    EncryptionKeyManager::setKeyGenerator(std::move(previous));
}

TEST_F(EncryptionKeyManagerTest, AFailedGenerationLeavesNoManager) {
    auto previous = EncryptionKeyManager::setKeyGenerator(
        [](std::stop_token) { return platform::Result<platform::RsaPrivateKeyPtr>(platform::Error("OpenSSL", 3, "no entropy")); });
    platform::LogCapture log;
    EXPECT_EQ(EncryptionKeyManager::make(), nullptr);
    EXPECT_TRUE(log.contains("RSA key generation failed: no entropy"));
    EncryptionKeyManager::setKeyGenerator(std::move(previous));
}

// The start does not wait for a generation still running: the making is handed the
// outcome on the main loop when the worker is done, and the loop goes on meanwhile. A
// failed generation leaves no manager, with its line logged once. Without a generation
// started early, or with one already done, the manager is made at once.
TEST_F(EncryptionKeyManagerTest, AMakingTakesTheEarlyGenerationWhenItIsDoneWithoutHoldingTheMainLoop) {
    struct Case {
        const char* what;
        bool started;
        bool doneBeforeMaking;
        bool succeeds;
    };
    const Case cases[] = {
        {"still running, succeeds", true, false, true},
        {"still running, fails", true, false, false},
        {"done before, succeeds", true, true, true},
        {"done before, fails", true, true, false},
        {"none started, fails", false, false, false},
    };
    for (const auto& c : cases) {
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<bool> generated = false;
        auto previous = EncryptionKeyManager::setKeyGenerator([&, released, succeeds = c.succeeds](std::stop_token) {
            // Bounded, so that a making that waited on this thread fails the case instead of hanging.
            released.wait_for(std::chrono::seconds(10));
            generated = true;
            if (!succeeds) return platform::Result<platform::RsaPrivateKeyPtr>(platform::Error("OpenSSL", 3, "no entropy"));
            return platform::Result<platform::RsaPrivateKeyPtr>(oneKey());
        });
        const auto threadsBefore = threadCount();
        std::optional<EncryptionKeyManager::KeyPairGeneration> started;
        if (c.started) started.emplace(EncryptionKeyManager::startGeneratingKeyPair());
        if (c.doneBeforeMaking || !c.started) release.set_value();
        if (c.doneBeforeMaking) {
            // Done means the worker has handed its outcome over and ended; nothing is
            // posted to the main loop without a making, so this waits on the thread.
            ASSERT_TRUE(waitFor([&] { return generated.load() && threadCount() == threadsBefore; }, keyLimit)) << c.what;
        }
        platform::LogCapture log;

        std::optional<std::unique_ptr<EncryptionKeyManager>> made;
        EncryptionKeyManager::makeWhenKeyIsReady([&](std::unique_ptr<EncryptionKeyManager> manager) {
            EXPECT_TRUE(platform::isMainThread());
            made = std::move(manager);
        });
        if (c.started && !c.doneBeforeMaking) {
            EXPECT_FALSE(made.has_value()) << c.what;
            bool turned = false;
            platform::dispatchMain([&] { turned = true; });
            mainLoop.loop().runUntilIdle();
            EXPECT_TRUE(turned) << c.what;
            EXPECT_FALSE(made.has_value()) << c.what;
            release.set_value();
        }
        ASSERT_TRUE(mainLoop.loop().runUntil([&] { return made.has_value(); }, keyLimit)) << c.what;
        EXPECT_EQ(made->operator bool(), c.succeeds) << c.what;
        if (c.succeeds) {
            EXPECT_EQ((*made)->publicKeyBase64().size(), 392u) << c.what;  // 294 bytes of DER
        }
        EXPECT_EQ(linesOfCategory(log, "EncryptionKey"),
                  std::vector<std::string>{c.succeeds ? "RSA key pair generated, public key SPKI: 294 bytes"
                                                      : "RSA key generation failed: no entropy"})
            << c.what;
        started.reset();
        EncryptionKeyManager::setKeyGenerator(std::move(previous));
    }
}

// The worker is joined where its handle goes, before the process's exit clean-up, whether
// or not a making took its key; an untaken key goes with it.
TEST_F(EncryptionKeyManagerTest, TheWorkerHasEndedWhenItsHandleGoes) {
    for (const bool taken : {false, true}) {
        std::promise<void> release;
        auto previous = EncryptionKeyManager::setKeyGenerator(heldGenerator(release.get_future().share()));
        const int ended = endedThreads;
        std::optional<std::unique_ptr<EncryptionKeyManager>> manager;
        {
            const auto started = EncryptionKeyManager::startGeneratingKeyPair();
            if (taken) {
                EncryptionKeyManager::makeWhenKeyIsReady(
                    [&](std::unique_ptr<EncryptionKeyManager> made) { manager = std::move(made); });
            }
            release.set_value();
        }
        EXPECT_EQ(endedThreads, ended + 1) << taken;
        EncryptionKeyManager::setKeyGenerator(std::move(previous));
        if (taken) {
            // The outcome waits on the main loop for the making.
            mainLoop.loop().runUntilIdle();
            ASSERT_TRUE(manager.has_value());
            EXPECT_TRUE(*manager);
        } else {
            // Nothing is left for a later making, which generates its own key.
            std::atomic<bool> generatedAgain = false;
            previous = EncryptionKeyManager::setKeyGenerator([&](std::stop_token) {
                generatedAgain = true;
                return platform::createRandomRsaKey(EncryptionKeyManager::keySizeInBits);
            });
            EncryptionKeyManager::makeWhenKeyIsReady(
                [&](std::unique_ptr<EncryptionKeyManager> made) { manager = std::move(made); });
            ASSERT_TRUE(manager.has_value());
            EXPECT_TRUE(*manager);
            EXPECT_TRUE(generatedAgain);
            EncryptionKeyManager::setKeyGenerator(std::move(previous));
        }
    }
}

// The process ends while the key is still being made. Letting the worker's handle go,
// or the exit's clean-up while the handle still lives (an exit that never unwinds, such
// as the display lost, never lets it go), stops the generation (a test generator that
// waits for the stop, and OpenSSL's own with a key that would take minutes) and joins its
// worker instead of waiting for the key; a stopped generation hands nothing over and logs
// nothing.
TEST_F(EncryptionKeyManagerTest, AnExitStopsAGenerationStillRunningAndJoinsItsWorker) {
    struct Case {
        const char* what;
        EncryptionKeyManager::KeyGenerator generator;
    };
    const Case cases[] = {
        {"a generator that waits for the stop",
         [](std::stop_token stop) -> platform::Result<platform::RsaPrivateKeyPtr> {
             std::mutex mutex;
             std::condition_variable_any stopped;
             std::unique_lock lock(mutex);
             // Bounded, so that a handle that waited without stopping fails the case.
             stopped.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
             if (stop.stop_requested()) return platform::Error("test", 1, "stopped");
             return oneKey();
         }},
        {"OpenSSL with a 16384-bit key",
         [](std::stop_token stop) { return platform::createRandomRsaKey(16384, stop); }},
    };
    for (const auto& c : cases) {
        for (const bool byCleanUp : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (byCleanUp ? ", stopped by the clean-up" : ", handle let go"));
            std::atomic<bool> generating = false;
            std::atomic<bool> returned = false;
            auto previous = EncryptionKeyManager::setKeyGenerator([&, generator = c.generator](std::stop_token stop) {
                generating = true;
                auto generated = generator(stop);
                returned = true;
                return generated;
            });
            platform::LogCapture log;
            std::optional<std::unique_ptr<EncryptionKeyManager>> made;
            const auto before = std::chrono::steady_clock::now();
            {
                const auto started = EncryptionKeyManager::startGeneratingKeyPair();
                EncryptionKeyManager::makeWhenKeyIsReady(
                    [&](std::unique_ptr<EncryptionKeyManager> manager) { made = std::move(manager); });
                ASSERT_TRUE(waitFor([&] { return generating.load(); }, keyLimit));
                if (byCleanUp) {
                    EncryptionKeyManager::stopGeneratingKeyPair();
                    // Joined, not merely asked: the worker has ended when the call returns.
                    EXPECT_TRUE(returned.load());
                }
            }
            EXPECT_TRUE(returned.load());
            EXPECT_LT(std::chrono::steady_clock::now() - before, generousLimit(std::chrono::seconds(10)));
            mainLoop.loop().runUntilIdle();
            EXPECT_FALSE(made.has_value());
            EXPECT_TRUE(log.records().empty()) << log.records().front().message;
            EncryptionKeyManager::setKeyGenerator(std::move(previous));
        }
    }
}

// The main loop is gone by the time the worker hands its outcome to the making that
// waits for it (the process is ending): the outcome is dropped quietly and reaches no
// loop installed later.
TEST_F(EncryptionKeyManagerTest, AnOutcomeThatComesAfterTheMainLoopHasGoneIsDropped) {
    std::promise<void> release;
    auto previous = EncryptionKeyManager::setKeyGenerator(heldGenerator(release.get_future().share()));
    std::optional<std::unique_ptr<EncryptionKeyManager>> made;
    {
        const auto started = EncryptionKeyManager::startGeneratingKeyPair();
        EncryptionKeyManager::makeWhenKeyIsReady(
            [&](std::unique_ptr<EncryptionKeyManager> manager) { made = std::move(manager); });
        platform::setMainEventLoop(nullptr);
        release.set_value();
    }
    EncryptionKeyManager::setKeyGenerator(std::move(previous));
    platform::setMainEventLoop(&mainLoop.loop());
    mainLoop.loop().runUntilIdle();
    EXPECT_FALSE(made.has_value());
}

// A making that waits for the generation still running adds no thread to wait with.
TEST_F(EncryptionKeyManagerTest, AMakingWaitingForTheKeyAddsNoThread) {
    std::promise<void> release;
    auto previous = EncryptionKeyManager::setKeyGenerator(heldGenerator(release.get_future().share()));
    // A first thread starts the runtime's own helpers (ThreadSanitizer's, for one).
    std::thread([] {}).join();
    const auto before = threadCount();
    const auto started = EncryptionKeyManager::startGeneratingKeyPair();
    EXPECT_EQ(threadCount(), before + 1);
    std::optional<std::unique_ptr<EncryptionKeyManager>> manager;
    EncryptionKeyManager::makeWhenKeyIsReady([&](std::unique_ptr<EncryptionKeyManager> made) { manager = std::move(made); });
    EXPECT_EQ(threadCount(), before + 1);
    release.set_value();
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return manager.has_value(); }, keyLimit));
    EXPECT_TRUE(*manager);
    EncryptionKeyManager::setKeyGenerator(std::move(previous));
}

}  // namespace
