#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// Certificates made by the tests themselves (OpenSSL, P-256 keys), in PEM.
struct TestCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
};

struct CertificateRequest {
    std::string commonName = "127.0.0.1";
    std::vector<std::string> dnsNames = {"localhost"};
    std::vector<std::string> ipAddresses = {"127.0.0.1"};
    bool isAuthority = false;
    // Validity relative to now.
    std::chrono::seconds validFrom = -std::chrono::hours(1);
    std::chrono::seconds validUntil = std::chrono::hours(24);
};

// Signed by the issuer, or self-signed when there is none.
TestCertificate makeTestCertificate(const CertificateRequest& request, const TestCertificate* issuer = nullptr);

// A certificate's PEM in a file of its own, removed with the object.
class TemporaryPemFile {
public:
    explicit TemporaryPemFile(const TestCertificate& certificate);
    ~TemporaryPemFile();
    TemporaryPemFile(const TemporaryPemFile&) = delete;
    TemporaryPemFile& operator=(const TemporaryPemFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
