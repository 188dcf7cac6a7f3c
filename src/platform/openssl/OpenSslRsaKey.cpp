// RSA keys on OpenSSL 3 (EVP): generated in memory, the public half exported as the
// PKCS #1 RSAPublicKey DER, decryption with RSA-OAEP and SHA-256.
#include "platform/core/RsaKey.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

namespace platform {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

// The error OpenSSL reported last on this thread, with OpenSSL's own text; the thread's
// error queue is emptied so that nothing stale reaches a later call.
Error lastError(const char* operation) {
    const unsigned long code = ERR_peek_last_error();
    std::string description;
    if (const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr) {
        description = reason;
    } else if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        description = text;
    } else {
        description = std::string(operation) + " failed";
    }
    ERR_clear_error();
    return Error("OpenSSL", static_cast<std::int64_t>(ERR_GET_REASON(code)), description);
}

class OpenSslPublicKey final : public RsaPublicKey {
public:
    explicit OpenSslPublicKey(Pkey key) : key_(std::move(key)) {}

    Result<std::vector<std::uint8_t>> externalRepresentation() const override {
        // For an RSA key the type-specific public encoding is the PKCS #1 RSAPublicKey.
        unsigned char* der = nullptr;
        const int length = i2d_PublicKey(key_.get(), &der);
        if (length <= 0) return lastError("public key export");
        std::vector<std::uint8_t> bytes(der, der + length);
        OPENSSL_free(der);
        return bytes;
    }

private:
    Pkey key_;
};

class OpenSslPrivateKey final : public RsaPrivateKey {
public:
    explicit OpenSslPrivateKey(Pkey key) : key_(std::move(key)) {}

    std::shared_ptr<const RsaPublicKey> publicKey() const override {
        // The public half shares the key object; it can only export the public part.
        if (EVP_PKEY_up_ref(key_.get()) != 1) return nullptr;
        return std::make_shared<OpenSslPublicKey>(Pkey(key_.get()));
    }

    Result<std::vector<std::uint8_t>> decryptOaepSha256(std::span<const std::uint8_t> ciphertext) const override {
        PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
        if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) <= 0) {
            return lastError("decryption set-up");
        }
        static const unsigned char noBytes = 0;
        const unsigned char* input = ciphertext.empty() ? &noBytes : ciphertext.data();
        std::size_t length = 0;
        if (EVP_PKEY_decrypt(context.get(), nullptr, &length, input, ciphertext.size()) <= 0) {
            return lastError("decryption");
        }
        std::vector<std::uint8_t> plaintext(length);
        if (EVP_PKEY_decrypt(context.get(), plaintext.data(), &length, input, ciphertext.size()) <= 0) {
            OPENSSL_cleanse(plaintext.data(), plaintext.size());
            return lastError("decryption");
        }
        plaintext.resize(length);
        return plaintext;
    }

private:
    Pkey key_;
};

}  // namespace

Result<RsaPrivateKeyPtr> createRandomRsaKey(int bits, std::stop_token stop) {
    PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0) {
        return lastError("key generation");
    }
    if (stop.stop_possible()) {
        // OpenSSL asks at every prime candidate whether to go on.
        EVP_PKEY_CTX_set_app_data(context.get(), &stop);
        EVP_PKEY_CTX_set_cb(context.get(), [](EVP_PKEY_CTX* asking) -> int {
            return static_cast<const std::stop_token*>(EVP_PKEY_CTX_get_app_data(asking))->stop_requested() ? 0 : 1;
        });
    }
    if (EVP_PKEY_generate(context.get(), &generated) <= 0) {
        if (stop.stop_requested()) {
            ERR_clear_error();
            return Error("OpenSSL", 0, "key generation stopped");
        }
        return lastError("key generation");
    }
    return RsaPrivateKeyPtr(std::make_shared<OpenSslPrivateKey>(Pkey(generated)));
}

}  // namespace platform
