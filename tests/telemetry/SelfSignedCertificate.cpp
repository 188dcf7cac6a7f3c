#include "SelfSignedCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

// Lets unique_ptr release each OpenSSL type with its own free function, given as a template
// argument.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertificatePointer = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPointer = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Every failure becomes a std::runtime_error whose text names the failed step.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
}

void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are both the certificate itself, which the "hash" subject key identifier
    // needs.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

std::string readAll(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // Copies the memory BIO's contents before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

SelfSignedCertificate SelfSignedCertificate::make() {
    KeyPointer key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");

    CertificatePointer certificate(X509_new());
    // Version value 2 means X.509 v3, which the extensions require.
    check(X509_set_version(certificate.get(), 2) == 1, "version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the 16-byte serial a positive integer, with no extra leading zero
    // byte.
    serial[0] &= 0x7f;
    BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(certificate.get()));
    BN_free(serialNumber);
    // Valid from one hour back, which tolerates clock skew, until 24 hours ahead.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-issued.
    check(X509_set_issuer_name(certificate.get(), name) == 1, "issuer");
    check(X509_set_pubkey(certificate.get(), key.get()) == 1, "public key");
    // CA:TRUE and keyCertSign let the certificate act as its own trust anchor.
    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
    // The subject alternative names must match the host the client connects to, either the IP or
    // localhost.
    addExtension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(certificate.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signature");

    SelfSignedCertificate result;
    BioPointer certificateBio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certificateBio.get(), certificate.get()) == 1, "certificate PEM");
    result.certificatePem = readAll(certificateBio.get());
    BioPointer keyBio(BIO_new(BIO_s_mem()));
    // The private key is written without a cipher, so its PEM is unencrypted.
    check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    result.privateKeyPem = readAll(keyBio.get());
    return result;
}

void SelfSignedCertificate::writeCertificate(const std::filesystem::path& file) const {
    std::ofstream(file) << certificatePem;
}
