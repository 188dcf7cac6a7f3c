/*
 * Plays the server's side of key exchange in tests. It encrypts bytes with RSA for a Base64
 * SubjectPublicKeyInfo key, and it takes such a key apart to compare its encodings, size and
 * exponent. Both paths parse the DER through readPublicKey. Encryption sets up an OpenSSL context
 * for the chosen padding, sizes the output, encrypts, and returns the result as Base64 through
 * EncryptionKeyManager.
 */
#include "support/TestEncryption.h"

#include "session/EncryptionKeyManager.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// d2i_PUBKEY advances a copy of the cursor; when the DER does not parse, the unique_ptr comes back
// holding null.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> readPublicKey(const std::vector<std::uint8_t>& der) {
    const unsigned char* cursor = der.data();
    return {d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())), &EVP_PKEY_free};
}

}  // namespace

std::string encryptForPublicKey(const std::string& publicKeyBase64, const std::vector<std::uint8_t>& plaintext,
                                TestPadding padding) {
    const auto der = EncryptionKeyManager::decodeBase64(publicKeyBase64);
    if (!der) throw std::runtime_error("public key is not Base64");
    auto key = readPublicKey(*der);
    if (!key) throw std::runtime_error("public key does not parse");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
    bool ready = context && EVP_PKEY_encrypt_init(context.get()) > 0;
    if (padding == TestPadding::Pkcs1v15) {
        ready = ready && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) > 0;
    } else {
        // Digest and MGF1 per case: OaepSha256 and OaepSha256WithLabel use SHA-256 for both,
        // OaepSha1 uses SHA-1 for both, and OaepSha256WithSha1Mgf1 uses SHA-256 with a SHA-1 mask.
        const EVP_MD* digest = padding == TestPadding::OaepSha1 ? EVP_sha1() : EVP_sha256();
        const EVP_MD* mgf1 = padding == TestPadding::OaepSha256 || padding == TestPadding::OaepSha256WithLabel
                                 ? EVP_sha256()
                                 : EVP_sha1();
        ready = ready && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) > 0 &&
                EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), digest) > 0 &&
                EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), mgf1) > 0;
        if (ready && padding == TestPadding::OaepSha256WithLabel) {
            // On success, set0 hands the buffer to the context, which frees it; that is why the
            // label is allocated with OPENSSL_malloc rather than taken from a literal.
            auto* label = static_cast<unsigned char*>(OPENSSL_malloc(5));
            std::memcpy(label, "label", 5);
            ready = EVP_PKEY_CTX_set0_rsa_oaep_label(context.get(), label, 5) > 0;
        }
    }
    // Empty plaintext may have a null data(), so a pointer to a static byte is passed instead,
    // with length 0.
    static const unsigned char noBytes = 0;
    const unsigned char* input = plaintext.empty() ? &noBytes : plaintext.data();
    std::size_t length = 0;
    // The first call, with a null output, only reports the largest ciphertext length. The second
    // writes the ciphertext, and the resize keeps the bytes actually produced.
    ready = ready && EVP_PKEY_encrypt(context.get(), nullptr, &length, input, plaintext.size()) > 0;
    std::vector<std::uint8_t> ciphertext(length);
    ready = ready && EVP_PKEY_encrypt(context.get(), ciphertext.data(), &length, input, plaintext.size()) > 0;
    if (!ready) throw std::runtime_error("encryption failed");
    ciphertext.resize(length);
    return EncryptionKeyManager::encodeBase64(ciphertext);
}

std::string encryptForPublicKey(const std::string& publicKeyBase64, const std::string& plaintext, TestPadding padding) {
    return encryptForPublicKey(publicKeyBase64, std::vector<std::uint8_t>(plaintext.begin(), plaintext.end()), padding);
}

// Non-RSA or unparseable keys return the default: empty vectors, zero bits and zero exponent.
ParsedPublicKey parseSubjectPublicKeyInfo(const std::vector<std::uint8_t>& der) {
    ParsedPublicKey parsed;
    auto key = readPublicKey(der);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return parsed;
    // With a null pointer i2d allocates the output. It is freed and reset before the second
    // encoding so that call allocates again.
    unsigned char* out = nullptr;
    int length = i2d_PUBKEY(key.get(), &out);
    if (length > 0) parsed.reencoded.assign(out, out + length);
    OPENSSL_free(out);
    out = nullptr;
    // i2d_PublicKey writes the bare RSA key, the PKCS#1 form without the algorithm wrapper.
    length = i2d_PublicKey(key.get(), &out);
    if (length > 0) parsed.pkcs1.assign(out, out + length);
    OPENSSL_free(out);
    parsed.bits = EVP_PKEY_get_bits(key.get());
    BIGNUM* exponent = nullptr;
    // The exponent comes out as a BIGNUM that must be freed here; BN_get_word gives it as a word,
    // for example 65537.
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent) == 1) {
        parsed.exponent = BN_get_word(exponent);
        BN_free(exponent);
    }
    return parsed;
}
