/*
 * Checks how failures from GLib I/O, the resolver, TLS and libsoup sessions turn into URL error
 * codes, using tables of domain and code pairs run through urlErrorCodeForFailure and
 * urlErrorForFailure. The second argument holds facts about the request: whether its deadline
 * passed, whether it had been sent, and which certificate refusal was recorded, if any. These
 * facts can change the answer for the same GError. A cancellation becomes a timeout once the
 * deadline has passed. A TLS failure after sending becomes a lost connection. A recorded refusal
 * picks the certificate code from its flags.
 */
#include "platform/http/SoupUrlErrors.h"

#include "platform/core/UrlError.h"

#include <libsoup/soup.h>

#include <gtest/gtest.h>

namespace {

using platform::soup::RefusedCertificate;

TEST(SoupUrlErrorsTest, FailuresOfTheNetworkLayerMapOntoUrlErrorCodes) {
    // One row holds the GError's domain and code, whether the deadline had passed, and the URL
    // error code expected; every row here is for a request not yet sent, with no refused
    // certificate recorded.
    struct Case {
        GQuark domain;
        int code;
        bool deadlinePassed;
        std::int64_t expected;
    };
    // The cancelled code appears twice, so the deadline flag alone decides between
    // NSURLErrorCancelled and NSURLErrorTimedOut. A resolver's temporary failure still counts as a
    // host not found. A bare G_IO_ERROR_FAILED, with nothing more specific, falls back to
    // NSURLErrorUnknown.
    const Case cases[] = {
        {G_IO_ERROR, G_IO_ERROR_CANCELLED, false, platform::NSURLErrorCancelled},
        {G_IO_ERROR, G_IO_ERROR_CANCELLED, true, platform::NSURLErrorTimedOut},
        {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, false, platform::NSURLErrorTimedOut},
        {G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, false, platform::NSURLErrorCannotFindHost},
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, false, platform::NSURLErrorCannotFindHost},
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, false, platform::NSURLErrorCannotFindHost},
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, false, platform::NSURLErrorCannotConnectToHost},
        {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, false, platform::NSURLErrorCannotConnectToHost},
        {G_IO_ERROR, G_IO_ERROR_PROXY_FAILED, false, platform::NSURLErrorCannotConnectToHost},
        {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, false, platform::NSURLErrorNotConnectedToInternet},
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, false, platform::NSURLErrorNetworkConnectionLost},
        {G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, false, platform::NSURLErrorNetworkConnectionLost},
        {G_IO_ERROR, G_IO_ERROR_INVALID_DATA, false, platform::NSURLErrorBadServerResponse},
        {G_IO_ERROR, G_IO_ERROR_FAILED, false, platform::NSURLErrorUnknown},
        {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_PARSING, false, platform::NSURLErrorBadServerResponse},
        {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_ENCODING, false, platform::NSURLErrorBadServerResponse},
        {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, false, platform::NSURLErrorHTTPTooManyRedirects},
        {G_TLS_ERROR, G_TLS_ERROR_HANDSHAKE, false, platform::NSURLErrorSecureConnectionFailed},
        {G_TLS_ERROR, G_TLS_ERROR_NOT_TLS, false, platform::NSURLErrorSecureConnectionFailed},
        {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, false, platform::NSURLErrorServerCertificateUntrusted},
        {G_TLS_ERROR, G_TLS_ERROR_CERTIFICATE_REQUIRED, false, platform::NSURLErrorClientCertificateRequired},
    };
    for (const auto& c : cases) {
        // g_error_new_literal takes the message as is, with no format expansion; that message is
        // what must come back under NSDebugDescription.
        GError* error = g_error_new_literal(c.domain, c.code, "network layer says no");
        // Each failure is mapped twice, once to a bare code and once to a full error. The streamed
        // domain name and numeric code say which row failed.
        EXPECT_EQ(platform::soup::urlErrorCodeForFailure(error, {.deadlinePassed = c.deadlinePassed, .sent = false, .refused = std::nullopt}), c.expected)
            << g_quark_to_string(c.domain) << " " << c.code;
        auto mapped = platform::soup::urlErrorForFailure(error, {.deadlinePassed = c.deadlinePassed, .sent = false, .refused = std::nullopt}, "https://h/x");
        // The full error is in NSURLErrorDomain for every row, whatever GLib domain the failure
        // came from, and it carries the GError's message unchanged.
        EXPECT_EQ(mapped.domain, "NSURLErrorDomain");
        EXPECT_EQ(mapped.userInfo["NSDebugDescription"], "network layer says no");
        // The test owns each GError and frees it only after both mappings have read it.
        g_error_free(error);
    }
}

// Securing the connection is over once the request went out: a TLS failure after that
// is the connection breaking, not a certificate or handshake problem.
TEST(SoupUrlErrorsTest, ATlsFailureIsASecureConnectionFailureOnlyBeforeTheRequestWentOut) {
    // For each TLS code, the URL error expected while the request was not yet sent and the one
    // expected once it was.
    struct Case {
        int code;
        std::int64_t beforeSending;
        std::int64_t afterSending;
    };
    // Only the two certificate codes keep their meaning after sending. EOF, misc, handshake and
    // not-TLS all become NSURLErrorNetworkConnectionLost once the request went out.
    const Case cases[] = {
        {G_TLS_ERROR_EOF, platform::NSURLErrorSecureConnectionFailed, platform::NSURLErrorNetworkConnectionLost},
        {G_TLS_ERROR_MISC, platform::NSURLErrorSecureConnectionFailed, platform::NSURLErrorNetworkConnectionLost},
        {G_TLS_ERROR_HANDSHAKE, platform::NSURLErrorSecureConnectionFailed, platform::NSURLErrorNetworkConnectionLost},
        {G_TLS_ERROR_NOT_TLS, platform::NSURLErrorSecureConnectionFailed, platform::NSURLErrorNetworkConnectionLost},
        {G_TLS_ERROR_BAD_CERTIFICATE, platform::NSURLErrorServerCertificateUntrusted,
         platform::NSURLErrorServerCertificateUntrusted},
        {G_TLS_ERROR_CERTIFICATE_REQUIRED, platform::NSURLErrorClientCertificateRequired,
         platform::NSURLErrorClientCertificateRequired},
    };
    for (const auto& c : cases) {
        // One error object serves both expectations, so .sent is the only thing that differs
        // between them.
        GError* error = g_error_new_literal(G_TLS_ERROR, c.code, "Error reading data from TLS socket");
        EXPECT_EQ(platform::soup::urlErrorCodeForFailure(error, {.deadlinePassed = false, .sent = false, .refused = std::nullopt}),
                  c.beforeSending)
            << c.code;
        EXPECT_EQ(platform::soup::urlErrorCodeForFailure(error, {.deadlinePassed = false, .sent = true, .refused = std::nullopt}),
                  c.afterSending)
            << c.code;
        g_error_free(error);
    }
}

TEST(SoupUrlErrorsTest, ARefusedCertificateIsJudgedByItsFlagsUnlessTheRequestWasCancelled) {
    // The flags are kept as an unsigned so one row can combine several GTlsCertificateFlags bits;
    // selfSigned fills the second field of RefusedCertificate.
    struct Case {
        unsigned flags;
        bool selfSigned;
        std::int64_t expected;
    };
    // The rows fix an order among the flags. A date flag wins over an unknown CA:
    // UNKNOWN_CA|EXPIRED on a self-signed certificate gives HasBadDate, not Untrusted.
    // NOT_ACTIVATED|BAD_IDENTITY gives NotYetValid, and UNKNOWN_CA|BAD_IDENTITY gives
    // HasUnknownRoot. An unknown CA alone gives Untrusted when self-signed and HasUnknownRoot
    // otherwise. Bad identity, revoked, insecure or generic error alone all give Untrusted.
    const Case cases[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, true, platform::NSURLErrorServerCertificateUntrusted},
        {G_TLS_CERTIFICATE_UNKNOWN_CA, false, platform::NSURLErrorServerCertificateHasUnknownRoot},
        {G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_EXPIRED, true, platform::NSURLErrorServerCertificateHasBadDate},
        {G_TLS_CERTIFICATE_EXPIRED, false, platform::NSURLErrorServerCertificateHasBadDate},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED | G_TLS_CERTIFICATE_BAD_IDENTITY, false,
         platform::NSURLErrorServerCertificateNotYetValid},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, false, platform::NSURLErrorServerCertificateUntrusted},
        {G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_BAD_IDENTITY, false,
         platform::NSURLErrorServerCertificateHasUnknownRoot},
        {G_TLS_CERTIFICATE_REVOKED, false, platform::NSURLErrorServerCertificateUntrusted},
        {G_TLS_CERTIFICATE_INSECURE, false, platform::NSURLErrorServerCertificateUntrusted},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, false, platform::NSURLErrorServerCertificateUntrusted},
    };
    // One bad-certificate GError serves every row, so the code is chosen from the recorded refusal
    // and not from the GError.
    GError* refusal = g_error_new_literal(G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, "Unacceptable TLS certificate");
    for (const auto& c : cases) {
        // The cast turns the combined unsigned bits back into the flag enum RefusedCertificate
        // holds.
        const RefusedCertificate refused{static_cast<GTlsCertificateFlags>(c.flags), c.selfSigned};
        EXPECT_EQ(platform::soup::urlErrorCodeForFailure(refusal, {.deadlinePassed = false, .sent = false, .refused = refused}), c.expected) << c.flags;
    }
    g_error_free(refusal);

    // A refusal on record does not count when the request ends cancelled. The cancellation wins,
    // or the timeout once the deadline passed, even with a self-signed unknown-CA certificate
    // recorded.
    GError* cancelled = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
    const RefusedCertificate refused{G_TLS_CERTIFICATE_UNKNOWN_CA, true};
    EXPECT_EQ(platform::soup::urlErrorCodeForFailure(cancelled, {.deadlinePassed = false, .sent = false, .refused = refused}), platform::NSURLErrorCancelled);
    EXPECT_EQ(platform::soup::urlErrorCodeForFailure(cancelled, {.deadlinePassed = true, .sent = false, .refused = refused}), platform::NSURLErrorTimedOut);
    g_error_free(cancelled);
}

}  // namespace
