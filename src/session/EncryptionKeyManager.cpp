#include "session/EncryptionKeyManager.h"

#include "platform/core/Bundle.h"
#include "platform/core/EventLoop.h"
#include "platform/core/Log.h"
#include "platform/core/ThreadPriority.h"
#include "platform/core/Utf8.h"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

const platform::Logger& keyLogger() {
    // Never destroyed: see Log.h.
    static const auto* logger = new platform::Logger(platform::Bundle::main()->bundleIdentifier(), "EncryptionKey");
    return *logger;
}

using Generated = platform::Result<platform::RsaPrivateKeyPtr>;

// The generation started early, from its start until a making takes it. Its fields are
// guarded by the generation's mutex.
struct EarlyGeneration {
    // Numbered so that only its own worker's end drops it.
    std::uint64_t number = 0;
    // The outcome, when the worker was done before any making asked for it.
    std::optional<Generated> outcome;
    // What a making that came while the worker still ran wants done with the outcome.
    std::function<void(Generated)> taker;
};

struct Generation {
    std::mutex mutex;
    EncryptionKeyManager::KeyGenerator generator;
    // The worker of the generation started early, until it has been stopped and joined.
    // Its thread is joined on the main thread only, by the handle or the exit's clean-up.
    std::shared_ptr<EncryptionKeyManager::KeyPairGeneration::Worker> worker;
    std::shared_ptr<EarlyGeneration> early;
    std::uint64_t lastNumber = 0;
};

Generation& generation() {
    static Generation state;
    return state;
}

Generated generateWith(const EncryptionKeyManager::KeyGenerator& generator, std::stop_token stop = {}) {
    if (generator) return generator(stop);
    return platform::createRandomRsaKey(EncryptionKeyManager::keySizeInBits, stop);
}

// On the worker: the outcome goes to the making that waits for it, on the main thread,
// or stays for the next making. Once the main loop has gone, the making's task is dropped.
void finishEarlyGeneration(EarlyGeneration& early, Generated generated) {
    std::function<void(Generated)> taker;
    {
        std::lock_guard lock(generation().mutex);
        if (!early.taker) {
            early.outcome = std::move(generated);
            return;
        }
        taker = std::move(early.taker);
    }
    platform::dispatchMain([taker = std::move(taker), generated = std::move(generated)]() mutable {
        taker(std::move(generated));
    });
}

// rsaEncryption (1.2.840.113549.1.1.1) with NULL parameters.
constexpr std::array<std::uint8_t, 15> rsaAlgorithmIdentifier = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                                 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

struct EncryptionKeyManager::KeyPairGeneration::Worker {
    std::thread thread;
    std::stop_source stop;
    std::uint64_t number = 0;
};

EncryptionKeyManager::KeyPairGeneration::KeyPairGeneration() = default;
EncryptionKeyManager::KeyPairGeneration::KeyPairGeneration(KeyPairGeneration&&) noexcept = default;

namespace {

// A generation still running gives up at its next step instead of being waited for to
// the end; its worker is joined, so that nothing of it runs when OpenSSL cleans up.
void stopAndJoin(EncryptionKeyManager::KeyPairGeneration::Worker& worker) {
    worker.stop.request_stop();
    if (worker.thread.joinable()) worker.thread.join();
}

}  // namespace

EncryptionKeyManager::KeyPairGeneration::~KeyPairGeneration() {
    if (!worker_) return;
    stopAndJoin(*worker_);
    auto& state = generation();
    std::lock_guard lock(state.mutex);
    if (state.worker == worker_) state.worker.reset();
    if (state.early && state.early->number == worker_->number) state.early.reset();
}

void EncryptionKeyManager::stopGeneratingKeyPair() {
    std::shared_ptr<KeyPairGeneration::Worker> worker;
    {
        std::lock_guard lock(generation().mutex);
        worker = generation().worker;
    }
    // Not under the lock: the worker takes it to hand its outcome over.
    if (worker) stopAndJoin(*worker);
}

EncryptionKeyManager::KeyPairGeneration EncryptionKeyManager::startGeneratingKeyPair() {
    KeyPairGeneration started;
    auto& state = generation();
    std::lock_guard lock(state.mutex);
    if (state.early) return started;
    auto early = std::make_shared<EarlyGeneration>();
    auto worker = std::make_shared<KeyPairGeneration::Worker>();
    try {
        worker->thread = std::thread([generator = state.generator, early, stop = worker->stop.get_token()] {
            // Beside the start, the window and the web view come first; the key is still
            // done long before the page can ask for it.
            platform::lowerCurrentThreadPriority();
            auto generated = [&]() -> Generated {
                try {
                    return generateWith(generator, stop);
                } catch (const std::exception& exception) {
                    // Logged by the making as any failed generation.
                    return platform::Error("EncryptionKey", 0, exception.what());
                }
            }();
            // Stopped because the process is ending: there is no one left to tell.
            if (!generated && stop.stop_requested()) return;
            finishEarlyGeneration(*early, std::move(generated));
        });
    } catch (const std::system_error&) {
        // No thread to spare: the making generates the key itself.
        return started;
    }
    worker->number = ++state.lastNumber;
    early->number = worker->number;
    state.early = std::move(early);
    state.worker = worker;
    started.worker_ = std::move(worker);
    return started;
}

EncryptionKeyManager::KeyGenerator EncryptionKeyManager::setKeyGenerator(KeyGenerator generator) {
    auto& state = generation();
    std::lock_guard lock(state.mutex);
    std::swap(state.generator, generator);
    return generator;
}

std::unique_ptr<EncryptionKeyManager> EncryptionKeyManager::make() {
    KeyGenerator generator;
    {
        auto& state = generation();
        std::lock_guard lock(state.mutex);
        generator = state.generator;
    }
    return make(generateWith(generator));
}

void EncryptionKeyManager::makeWhenKeyIsReady(Made made) {
    std::shared_ptr<EarlyGeneration> early;
    std::optional<Generated> outcome;
    KeyGenerator generator;
    {
        auto& state = generation();
        std::lock_guard lock(state.mutex);
        early = std::move(state.early);
        generator = state.generator;
        if (early && early->outcome) {
            outcome = std::move(early->outcome);
        } else if (early) {
            // Still running: the worker hands the outcome over when it is done.
            early->taker = [made](Generated generated) { made(make(std::move(generated))); };
            return;
        }
    }
    made(make(outcome ? std::move(*outcome) : generateWith(generator)));
}

std::unique_ptr<EncryptionKeyManager> EncryptionKeyManager::make(platform::Result<platform::RsaPrivateKeyPtr> generated) {
    auto material = materialOf(std::move(generated));
    if (!material) return nullptr;
    return std::unique_ptr<EncryptionKeyManager>(new EncryptionKeyManager(std::move(material)));
}

EncryptionKeyManager::EncryptionKeyManager(std::shared_ptr<const KeyMaterial> material) : material_(std::move(material)) {}

std::shared_ptr<const EncryptionKeyManager::KeyMaterial> EncryptionKeyManager::materialOf(
    platform::Result<platform::RsaPrivateKeyPtr> generated) {
    if (!generated || !generated.value()) {
        const auto description = generated ? std::string("no key") : generated.error().localizedDescription();
        keyLogger().error("RSA key generation failed: " + description);
        return nullptr;
    }
    auto privateKey = std::move(generated).value();
    const auto publicKey = privateKey->publicKey();
    if (!publicKey) {
        keyLogger().error("Failed to extract public key from generated key pair");
        return nullptr;
    }
    const auto exported = publicKey->externalRepresentation();
    if (!exported) {
        keyLogger().error("Failed to export public key: " + exported.error().localizedDescription());
        return nullptr;
    }
    const auto der = subjectPublicKeyInfo(exported.value());
    keyLogger().log("RSA key pair generated, public key SPKI: " + std::to_string(der.size()) + " bytes");
    return std::make_shared<const KeyMaterial>(KeyMaterial{std::move(privateKey), encodeBase64(der)});
}

std::optional<std::string> EncryptionKeyManager::decrypt(const std::string& base64) const {
    const auto ciphertext = decodeBase64(base64);
    if (!ciphertext) {
        keyLogger().error("decrypt: invalid base64 input");
        return std::nullopt;
    }
    const auto plaintext = material_->privateKey->decryptOaepSha256(*ciphertext);
    if (!plaintext) {
        keyLogger().error("decrypt failed: " + plaintext.error().localizedDescription());
        return std::nullopt;
    }
    if (!platform::isValidUtf8(std::string_view(reinterpret_cast<const char*>(plaintext.value().data()), plaintext.value().size())))
        return std::nullopt;
    return std::string(plaintext.value().begin(), plaintext.value().end());
}

std::vector<std::uint8_t> EncryptionKeyManager::derLengthBytes(std::size_t length) {
    if (length <= 127) return {static_cast<std::uint8_t>(length)};
    if (length <= 255) return {0x81, static_cast<std::uint8_t>(length)};
    return {0x82, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
}

std::vector<std::uint8_t> EncryptionKeyManager::subjectPublicKeyInfo(std::span<const std::uint8_t> publicKeyDer) {
    std::vector<std::uint8_t> bitString{0x00};
    bitString.insert(bitString.end(), publicKeyDer.begin(), publicKeyDer.end());

    std::vector<std::uint8_t> content(rsaAlgorithmIdentifier.begin(), rsaAlgorithmIdentifier.end());
    content.push_back(0x03);
    const auto bitStringLength = derLengthBytes(bitString.size());
    content.insert(content.end(), bitStringLength.begin(), bitStringLength.end());
    content.insert(content.end(), bitString.begin(), bitString.end());

    std::vector<std::uint8_t> result{0x30};
    const auto contentLength = derLengthBytes(content.size());
    result.insert(result.end(), contentLength.begin(), contentLength.end());
    result.insert(result.end(), content.begin(), content.end());
    return result;
}

std::string EncryptionKeyManager::encodeBase64(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                    (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
        text += base64Alphabet[(group >> 18) & 0x3F];
        text += base64Alphabet[(group >> 12) & 0x3F];
        text += left > 1 ? base64Alphabet[(group >> 6) & 0x3F] : '=';
        text += left > 2 ? base64Alphabet[group & 0x3F] : '=';
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> EncryptionKeyManager::decodeBase64(std::string_view text) {
    // Written out here because the decoders at hand are lenient: GLib's skips foreign
    // characters and OpenSSL's trims white space and keeps padding bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t position = i + k;
            if (last && position >= text.size() - padding) {
                group <<= 6;
                continue;
            }
            const int value = base64Value(text[position]);
            if (value < 0) return std::nullopt;
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (!last || padding < 2) bytes.push_back(static_cast<std::uint8_t>((group >> 8) & 0xFF));
        if (!last || padding < 1) bytes.push_back(static_cast<std::uint8_t>(group & 0xFF));
    }
    return bytes;
}
