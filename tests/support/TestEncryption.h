#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the exam server does with the public key of "getEncryptionKey": encrypts for it,
// here with OpenSSL, in the padding a case asks for.
enum class TestPadding { OaepSha256, OaepSha1, OaepSha256WithSha1Mgf1, OaepSha256WithLabel, Pkcs1v15 };

// Ciphertext for the Base64 SubjectPublicKeyInfo key, as standard Base64 on one line.
std::string encryptForPublicKey(const std::string& publicKeyBase64, const std::vector<std::uint8_t>& plaintext,
                                TestPadding padding = TestPadding::OaepSha256);
std::string encryptForPublicKey(const std::string& publicKeyBase64, const std::string& plaintext,
                                TestPadding padding = TestPadding::OaepSha256);

// The SubjectPublicKeyInfo DER that OpenSSL's own encoder writes for the key in the given
// DER, and the key's size in bits and public exponent; empty or zero when it does not parse.
struct ParsedPublicKey {
    std::vector<std::uint8_t> reencoded;
    std::vector<std::uint8_t> pkcs1;
    int bits = 0;
    std::uint64_t exponent = 0;
};
ParsedPublicKey parseSubjectPublicKeyInfo(const std::vector<std::uint8_t>& der);
