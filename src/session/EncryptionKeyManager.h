#pragma once

#include "platform/core/Result.h"
#include "platform/core/RsaKey.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// This run's session key pair: a 2048-bit RSA key made at start and held in memory
// only. The page gets the public key as Base64 SubjectPublicKeyInfo DER, has the exam
// server encrypt the session secret for it and hands the ciphertext back to decrypt.
// The key is taken once and never changes. Generating it takes longer than anything else
// at start, so it is started on a worker at process start, and the manager is made from
// its outcome when it is done, without anyone waiting for it meanwhile.
class EncryptionKeyManager {
public:
    // Generates a key; a stop requested meanwhile (the process is ending) may end it
    // early with an error.
    using KeyGenerator = std::function<platform::Result<platform::RsaPrivateKeyPtr>(std::stop_token)>;
    // The manager, or nothing when making it failed (logged).
    using Made = std::function<void(std::unique_ptr<EncryptionKeyManager>)>;

    // The worker of a generation started early. Whoever starts it keeps this until the
    // process is about to end: letting it go stops a generation still running and waits
    // for the worker to end, so no generation still runs when OpenSSL cleans up at exit,
    // and drops the key if no manager took it. A generation stopped so hands nothing over.
    class [[nodiscard]] KeyPairGeneration {
    public:
        KeyPairGeneration();
        KeyPairGeneration(KeyPairGeneration&&) noexcept;
        KeyPairGeneration& operator=(KeyPairGeneration&&) = delete;
        ~KeyPairGeneration();

        struct Worker;

    private:
        friend class EncryptionKeyManager;
        std::shared_ptr<Worker> worker_;
    };

    static constexpr int keySizeInBits = 2048;

    // Makes the manager with a new key pair generated on the caller's thread, or nothing
    // when that failed (logged).
    static std::unique_ptr<EncryptionKeyManager> make();
    // Makes the manager around the outcome of one key generation.
    static std::unique_ptr<EncryptionKeyManager> make(platform::Result<platform::RsaPrivateKeyPtr> generated);
    // Makes the manager from the generation started at process start, or, when none was
    // started, from a new one made at once. made runs on the main thread: at once when the
    // key is already there, otherwise as a main-loop task of its own once the worker is
    // done; nothing waits for the worker meanwhile. Main thread only.
    static void makeWhenKeyIsReady(Made made);

    // Starts generating the key on a worker thread at once, so that the generation runs
    // alongside the rest of the start; the next making takes its outcome.
    static KeyPairGeneration startGeneratingKeyPair();
    // The process is ending: stops a generation started by startGeneratingKeyPair() that
    // still runs and waits for its worker to end (a stopped generation gives up at its next
    // step and hands nothing over). The exit's clean-up calls it, since an exit that ends
    // the process at once (the display lost) never lets the handle go. Main thread only.
    static void stopGeneratingKeyPair();
    // Replaces the key generation that the makings and startGeneratingKeyPair() use; an
    // empty generator restores the platform's. Returns the previous one.
    static KeyGenerator setKeyGenerator(KeyGenerator generator);

    // Base64 (standard alphabet, padded, one line) of the public key's SubjectPublicKeyInfo DER.
    const std::string& publicKeyBase64() const { return material_->publicKeyBase64; }

    // The text encrypted for this key with RSA-OAEP (SHA-256), given as strict Base64;
    // nothing when the input is not Base64, does not decrypt or is not UTF-8.
    std::optional<std::string> decrypt(const std::string& base64) const;

    // SubjectPublicKeyInfo DER around a PKCS #1 RSAPublicKey DER: rsaEncryption with
    // NULL parameters and the key as the BIT STRING.
    static std::vector<std::uint8_t> subjectPublicKeyInfo(std::span<const std::uint8_t> publicKeyDer);
    // A DER length: one byte up to 127, 0x81 n up to 255, 0x82 and two bytes up to 65535.
    static std::vector<std::uint8_t> derLengthBytes(std::size_t length);

    // Standard Base64 with padding, on one line.
    static std::string encodeBase64(std::span<const std::uint8_t> bytes);
    // Strict standard Base64: any character outside the alphabet (white space and line
    // breaks included), a length that is not a multiple of four or misplaced padding
    // makes the whole input invalid.
    static std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

    struct KeyMaterial {
        platform::RsaPrivateKeyPtr privateKey;
        std::string publicKeyBase64;
    };

private:
    explicit EncryptionKeyManager(std::shared_ptr<const KeyMaterial> material);

    // The key pair with its exported public key, or nothing when generating it failed (logged).
    static std::shared_ptr<const KeyMaterial> materialOf(platform::Result<platform::RsaPrivateKeyPtr> generated);

    std::shared_ptr<const KeyMaterial> material_;
};
