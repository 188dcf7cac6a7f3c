#pragma once

#include <filesystem>
#include <string>

// A certificate for 127.0.0.1 and localhost, signed by its own key, made afresh for a
// test; the test's HTTP client trusts it as an extra anchor.
struct SelfSignedCertificate {
    std::string certificatePem;
    std::string privateKeyPem;

    static SelfSignedCertificate make();
    // Writes the certificate (not the key) to a PEM file for HttpClientOptions.
    void writeCertificate(const std::filesystem::path& file) const;
};
