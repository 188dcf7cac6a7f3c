#pragma once

#include "platform/core/Result.h"

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace platform {

// The public half of an RSA key pair.
class RsaPublicKey {
public:
    virtual ~RsaPublicKey() = default;
    // The key's external representation: the PKCS #1 RSAPublicKey DER.
    virtual Result<std::vector<std::uint8_t>> externalRepresentation() const = 0;
};

// An RSA private key that lives in process memory only: it is never written to a file
// or a key store and never exported. Safe to use from one thread at a time.
class RsaPrivateKey {
public:
    virtual ~RsaPrivateKey() = default;
    // The public half, or nothing when the key cannot give one.
    virtual std::shared_ptr<const RsaPublicKey> publicKey() const = 0;
    // RSA-OAEP with SHA-256 as digest and as MGF1 digest, and an empty label.
    virtual Result<std::vector<std::uint8_t>> decryptOaepSha256(std::span<const std::uint8_t> ciphertext) const = 0;
};

using RsaPrivateKeyPtr = std::shared_ptr<const RsaPrivateKey>;

// The platform's key generation: a new random RSA key of that many bits with the
// facility's default public exponent, held in memory only. Failures carry the
// facility's own error text. A stop requested meanwhile ends the generation early, with
// an error.
Result<RsaPrivateKeyPtr> createRandomRsaKey(int bits, std::stop_token stop = {});

}  // namespace platform
