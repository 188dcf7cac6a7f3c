/*
 * Builds P-256 certificates for tests, either self-signed or signed by a given TestCertificate,
 * and writes a certificate's PEM into a file of its own. makeTestCertificate fills a fresh X509
 * from a CertificateRequest, reads the issuer's certificate and key back from their PEM, adds
 * extensions, signs, and returns the certificate and its new key as PEM. The small helpers throw
 * std::runtime_error when an OpenSSL step fails. TemporaryPemFile owns a temporary directory and
 * removes all of it when destroyed.
 */
#include "support/TestCertificates.h"

#include "support/TestEnvironment.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so each object is released on every
// return and throw path.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* value) const { Free(value); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// BIO_get_mem_data points into the memory BIO's own buffer, so the bytes are copied out here
// before the BIO is freed.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

KeyPtr readKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "read key");
    return key;
}

CertPtr readCertificate(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    CertPtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(certificate != nullptr, "read certificate");
    return certificate;
}

// The context gives the extension both subject and issuer; "hash" for the subject key identifier
// is computed from the subject's public key, so the key must be set before this is called.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

}  // namespace

TestCertificate makeTestCertificate(const CertificateRequest& request, const TestCertificate* issuer) {
    // Shared by all calls and bumped atomically: the first certificate gets serial 1000 and the
    // next 1001, so certificates from one issuer differ in serial.
    static std::atomic<long> serial{1000};
    // Each certificate gets a new key, even when an issuer signs it; the issuer's key is used only
    // for the signature.
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");

    CertPtr certificate(X509_new());
    // The value 2 stands for X.509 version 3, the version that carries extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
    // Offsets from now in seconds: the default validFrom of minus one hour gives a notBefore 3600
    // seconds in the past.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), static_cast<long>(request.validFrom.count()));
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(request.validUntil.count()));
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ombrix Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1, 0);

    // Without an issuer the certificate signs itself: signer is the certificate, so the issuer
    // name copies its own subject and X509_sign uses its own key.
    CertPtr issuerCertificate = issuer ? readCertificate(issuer->certificatePem) : nullptr;
    KeyPtr issuerKey = issuer ? readKey(issuer->privateKeyPem) : nullptr;
    X509* signer = issuer ? issuerCertificate.get() : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));

    addExtension(certificate.get(), signer, NID_basic_constraints,
                 request.isAuthority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(certificate.get(), signer, NID_key_usage,
                 request.isAuthority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    if (!request.isAuthority) {
        addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        std::string names;
        for (const auto& dns : request.dnsNames) names += (names.empty() ? "" : ",") + std::string("DNS:") + dns;
        for (const auto& ip : request.ipAddresses) names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
        if (!names.empty()) addExtension(certificate.get(), signer, NID_subject_alt_name, names);
    }
    check(X509_sign(certificate.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256()) > 0, "sign");

    TestCertificate made;
    BioPtr certificateBio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certificateBio.get(), certificate.get());
    made.certificatePem = bioText(certificateBio.get());
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    // The key PEM is written without a cipher, so it can be read back without a passphrase.
    PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    made.privateKeyPem = bioText(keyBio.get());
    return made;
}

// Each file gets a temporary directory of its own, named from the "anchors" prefix.
TemporaryPemFile::TemporaryPemFile(const TestCertificate& certificate)
    : path_(makeTemporaryDirectory("anchors") / "anchor.pem") {
    std::ofstream(path_) << certificate.certificatePem;
}

// The whole directory goes, and errors land in an ignored error_code, so the destructor never
// throws.
TemporaryPemFile::~TemporaryPemFile() {
    std::error_code ignored;
    std::filesystem::remove_all(path_.parent_path(), ignored);
}
