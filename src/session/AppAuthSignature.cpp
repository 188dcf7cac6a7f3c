/*
 * Computes an HMAC-SHA256 of message under secret with OpenSSL and returns the 32-byte code as
 * base64 text, or an empty string if the MAC fails or comes back with another length.
 */
#include "session/AppAuthSchemeHandler.h"

#include <openssl/evp.h>

#include <array>

std::string AppAuthSchemeHandler::authenticationText(std::string_view secret, std::string_view message) {
    std::array<unsigned char, 32> code{};
    std::size_t codeLength = 0;
    // The key is the secret's bytes used whole, an empty secret included.
    static const unsigned char noBytes = 0;
    const auto* key = secret.empty() ? &noBytes : reinterpret_cast<const unsigned char*>(secret.data());
    const auto* data = message.empty() ? &noBytes : reinterpret_cast<const unsigned char*>(message.data());
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, secret.size(), data, message.size(), code.data(),
                  code.size(), &codeLength) == nullptr ||
        codeLength != code.size()) {
        return {};
    }
    // Base64 turns 32 bytes into 4 * 11 = 44 characters; the extra byte holds the NUL that
    // EVP_EncodeBlock appends, which the returned string leaves out.
    std::array<unsigned char, 4 * ((32 + 2) / 3) + 1> text{};
    const int textLength = EVP_EncodeBlock(text.data(), code.data(), static_cast<int>(code.size()));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(textLength));
}
