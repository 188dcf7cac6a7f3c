/*
 * Turns a failed libsoup request into one URL error code, then into an Error. urlErrorForFailure
 * asks urlErrorCodeForFailure, which checks in a fixed order: a cancellation first, then any
 * refused certificate recorded in the FailedRequest, then the GError's domain. Each domain's code
 * goes to its own switch. Any code a switch does not list lands on the unknown code, so an
 * unlisted GLib or libsoup code still yields an answer.
 */
#include "platform/http/SoupUrlErrors.h"

#include "platform/core/UrlError.h"

#include <libsoup/soup.h>

namespace platform::soup {

// The flags are tested in order, so the first match wins: a certificate flagged both NOT_ACTIVATED
// and UNKNOWN_CA reports not-yet-valid. selfSigned is looked at only under the unknown-CA flag.
std::int64_t urlErrorCodeForCertificate(const RefusedCertificate& certificate) {
    const GTlsCertificateFlags flags = certificate.flags;
    if (flags & G_TLS_CERTIFICATE_NOT_ACTIVATED) return NSURLErrorServerCertificateNotYetValid;
    if (flags & G_TLS_CERTIFICATE_EXPIRED) return NSURLErrorServerCertificateHasBadDate;
    if (flags & G_TLS_CERTIFICATE_UNKNOWN_CA) {
        return certificate.selfSigned ? NSURLErrorServerCertificateUntrusted : NSURLErrorServerCertificateHasUnknownRoot;
    }
    return NSURLErrorServerCertificateUntrusted;
}

namespace {

// deadlinePassed changes only the cancelled case. With the flag set a cancellation reads as a
// timeout, without it as a cancellation. Every other code ignores the flag.
std::int64_t codeForIoError(int code, bool deadlinePassed) {
    switch (code) {
    case G_IO_ERROR_CANCELLED: return deadlinePassed ? NSURLErrorTimedOut : NSURLErrorCancelled;
    case G_IO_ERROR_TIMED_OUT: return NSURLErrorTimedOut;
    case G_IO_ERROR_HOST_NOT_FOUND: return NSURLErrorCannotFindHost;
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_PROXY_FAILED:
    case G_IO_ERROR_PROXY_AUTH_FAILED:
    case G_IO_ERROR_PROXY_NEED_AUTH:
    case G_IO_ERROR_PROXY_NOT_ALLOWED: return NSURLErrorCannotConnectToHost;
    case G_IO_ERROR_NETWORK_UNREACHABLE: return NSURLErrorNotConnectedToInternet;
    case G_IO_ERROR_CONNECTION_CLOSED:  // also the broken pipe
    case G_IO_ERROR_NOT_CONNECTED:
    case G_IO_ERROR_PARTIAL_INPUT: return NSURLErrorNetworkConnectionLost;
    case G_IO_ERROR_INVALID_DATA: return NSURLErrorBadServerResponse;
    default: return NSURLErrorUnknown;
    }
}

// The two listed codes map the same way whether or not the request was sent. Only unlisted TLS
// failures depend on sent.
std::int64_t codeForTlsError(int code, bool sent) {
    switch (code) {
    // Only reached when no refused certificate was recorded.
    case G_TLS_ERROR_BAD_CERTIFICATE: return NSURLErrorServerCertificateUntrusted;
    // TLS 1.3 servers refuse a missing client certificate after the client's handshake.
    case G_TLS_ERROR_CERTIFICATE_REQUIRED: return NSURLErrorClientCertificateRequired;
    default: return sent ? NSURLErrorNetworkConnectionLost : NSURLErrorSecureConnectionFailed;
    }
}

// The redirect and restart limits share one code. Malformed responses, bad encodings and redirects
// without a usable Location all share the bad-response code.
std::int64_t codeForSessionError(int code) {
    switch (code) {
    case SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS:
    case SOUP_SESSION_ERROR_TOO_MANY_RESTARTS: return NSURLErrorHTTPTooManyRedirects;
    case SOUP_SESSION_ERROR_PARSING:
    case SOUP_SESSION_ERROR_ENCODING:
    case SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION:
    case SOUP_SESSION_ERROR_REDIRECT_BAD_URI: return NSURLErrorBadServerResponse;
    default: return NSURLErrorUnknown;
    }
}

}  // namespace

std::int64_t urlErrorCodeForFailure(const GError* error, const FailedRequest& request) {
    // A cancellation wins over what the handshake said: the caller or the deadline
    // ended the request.
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return codeForIoError(G_IO_ERROR_CANCELLED, request.deadlinePassed);
    }
    // A refused certificate is checked before the GError's domain, so it gives a precise
    // certificate code even where the TLS error alone would only say bad certificate.
    if (request.refused) return urlErrorCodeForCertificate(*request.refused);
    // With no error and no refused certificate there is nothing left to classify.
    if (error == nullptr) return NSURLErrorUnknown;
    if (error->domain == G_IO_ERROR) return codeForIoError(error->code, request.deadlinePassed);
    // Every resolver error, whatever its code, counts as a host that could not be found.
    if (error->domain == G_RESOLVER_ERROR) return NSURLErrorCannotFindHost;
    if (error->domain == G_TLS_ERROR) return codeForTlsError(error->code, request.sent);
    if (error->domain == SOUP_SESSION_ERROR) return codeForSessionError(error->code);
    return NSURLErrorUnknown;
}

Error urlErrorForFailure(const GError* error, const FailedRequest& request, const std::string& failingUrl) {
    const std::int64_t code = urlErrorCodeForFailure(error, request);
    // A null error has no message to read, so the error carries an empty one.
    return makeUrlError(code, failingUrl, error != nullptr ? error->message : "");
}

}  // namespace platform::soup
