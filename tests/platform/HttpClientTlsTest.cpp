/*
 * Checks that the HTTP client maps each kind of TLS certificate failure to a specific error code
 * in "NSURLErrorDomain", and that a PEM file of extra trust anchors makes a chain to that root
 * succeed. Certificates are built once and shared. One local test server is reused, and each case
 * opens a fresh HTTPS port on it. Each port presents one certificate, with or without the
 * authority attached, and is fetched through one of two clients: one that trusts only the system
 * roots, and one that also trusts the test root.
 */
#include "platform/core/HttpClient.h"

#include "platform/core/UrlError.h"
#include "support/TestCertificates.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;

// Certificates are made once: key generation is the slow part.
struct Certificates {
    TestCertificate authority = makeTestCertificate({.commonName = "Ombrix Test Root", .isAuthority = true});
    TestCertificate good = makeTestCertificate({}, &authority);
    TestCertificate selfSigned = makeTestCertificate({});
    TestCertificate expired = makeTestCertificate({.validFrom = -48h, .validUntil = -24h}, &authority);
    TestCertificate notYetValid = makeTestCertificate({.validFrom = 24h, .validUntil = 48h}, &authority);
    TestCertificate otherHost =
        makeTestCertificate({.commonName = "other.example", .dnsNames = {"other.example"}, .ipAddresses = {"10.9.8.7"}},
                            &authority);
};

const Certificates& certificates() {
    // A function-local static is built on the first call, thread-safely, and every later call
    // reuses it, so certificate keys are generated once per test run.
    static const Certificates made;
    return made;
}

// Yields the HTTP status on success and the error code on failure, so a single integer can be
// compared with either kind of expected value.
std::int64_t fetchCode(platform::HttpClient& client, std::uint16_t port) {
    std::promise<platform::Result<platform::HttpResponse>> promise;
    auto future = promise.get_future();
    const platform::HttpRequest request{.method = "GET",
                                        .url = *platform::Url::parse("https://127.0.0.1:" + std::to_string(port) + "/ok"),
                                        .headers = {},
                                        .body = {},
                                        .timeout = 10s};
    // The completion callback may run on another thread; the promise hands its result back to this
    // one.
    client.send(request, {}, [&promise](platform::Result<platform::HttpResponse> result) { promise.set_value(std::move(result)); });
    // Returns 1 instead of blocking forever in get() when the client never calls back.
    if (future.wait_for(15s) != std::future_status::ready) return 1;
    auto result = future.get();
    if (result.ok()) return result.value().statusCode;
    EXPECT_EQ(result.error().domain, "NSURLErrorDomain");
    return result.error().code;
}

TEST(HttpClientTlsTest, CertificateProblemsBecomeTheirUrlErrorsAndExtraAnchorsAddTrust) {
    const auto& made = certificates();
    TemporaryPemFile authorityFile(made.authority);
    TestHttpServer server([](const TestHttpServer::Request&) { return TestHttpServer::Reply{200, {}, "secure"}; });

    auto systemTrustOnly = platform::makeHttpClient();
    auto withTestRoot = platform::makeHttpClient({.additionalTrustAnchors = authorityFile.path()});

    struct Case {
        const char* what;
        const TestCertificate& certificate;
        bool chainSent;
        platform::HttpClient& client;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"trusted through the extra anchor", made.good, true, *withTestRoot, 200},
        {"trusted through the extra anchor, chain not sent", made.good, false, *withTestRoot, 200},
        {"a root the system does not know", made.good, true, *systemTrustOnly, platform::NSURLErrorServerCertificateHasUnknownRoot},
        {"self-signed", made.selfSigned, false, *systemTrustOnly, platform::NSURLErrorServerCertificateUntrusted},
        {"self-signed, extra anchors do not help", made.selfSigned, false, *withTestRoot,
         platform::NSURLErrorServerCertificateUntrusted},
        {"expired", made.expired, true, *withTestRoot, platform::NSURLErrorServerCertificateHasBadDate},
        {"not yet valid", made.notYetValid, true, *withTestRoot, platform::NSURLErrorServerCertificateNotYetValid},
        {"issued for another host", made.otherHost, true, *withTestRoot, platform::NSURLErrorServerCertificateUntrusted},
    };
    for (const auto& c : cases) {
        // With chainSent, the authority is served after the leaf. The second case shows that the
        // client trusting the test root accepts the leaf even without it, because the root itself
        // is the anchor.
        const auto port = c.chainSent ? server.listenHttps(c.certificate, {made.authority}) : server.listenHttps(c.certificate);
        EXPECT_EQ(fetchCode(c.client, port), c.expected) << c.what;
    }
}

}  // namespace
