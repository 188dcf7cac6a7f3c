/*
 * Builds Error values in NSURLErrorDomain and tests them by code. makeUrlError comes in a bare
 * form and a full form. The full form takes its text from urlErrorDescription and adds the failing
 * URL and the network layer's detail under userInfo keys. isUrlError is how callers tell one URL
 * error from another.
 */
#include "platform/core/UrlError.h"

namespace platform {

// No description is passed here, so the error carries no text of its own for the code.
Error makeUrlError(std::int64_t code) { return Error(NSURLErrorDomain, code); }

Error makeUrlError(std::int64_t code, const std::string& failingUrl, const std::string& detail) {
    // Codes missing from the table below get an empty description from urlErrorDescription.
    Error error(NSURLErrorDomain, code, urlErrorDescription(code));
    // Empty strings are left out of userInfo, so a caller with no URL or detail adds no keys.
    if (!failingUrl.empty()) error.userInfo["NSErrorFailingURLStringKey"] = failingUrl;
    if (!detail.empty()) error.userInfo["NSDebugDescription"] = detail;
    return error;
}

std::string urlErrorDescription(std::int64_t code) {
    switch (code) {
    case NSURLErrorUnknown: return "unknown error";
    case NSURLErrorCancelled: return "cancelled";
    case NSURLErrorBadURL: return "bad URL";
    case NSURLErrorTimedOut: return "The request timed out.";
    case NSURLErrorUnsupportedURL: return "unsupported URL";
    case NSURLErrorCannotFindHost: return "A server with the specified hostname could not be found.";
    case NSURLErrorCannotConnectToHost: return "Could not connect to the server.";
    case NSURLErrorNetworkConnectionLost: return "The network connection was lost.";
    case NSURLErrorHTTPTooManyRedirects: return "too many HTTP redirects";
    case NSURLErrorNotConnectedToInternet: return "The Internet connection appears to be offline.";
    case NSURLErrorBadServerResponse: return "bad server response";
    case NSURLErrorUserAuthenticationRequired: return "The user must be authenticated.";
    case NSURLErrorDataLengthExceedsMaximum: return "resource exceeds maximum size";
    case NSURLErrorSecureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case NSURLErrorServerCertificateHasBadDate: return "The certificate for this server has expired.";
    case NSURLErrorServerCertificateUntrusted: return "The certificate for this server is invalid.";
    case NSURLErrorServerCertificateHasUnknownRoot:
        return "The certificate for this server was signed by an unknown certifying authority.";
    case NSURLErrorServerCertificateNotYetValid: return "The certificate for this server is not yet valid.";
    case NSURLErrorClientCertificateRejected: return "The server did not accept the certificate.";
    case NSURLErrorClientCertificateRequired: return "The server requires a client certificate.";
    // For example a code of 0 falls here and gets empty text.
    default: return {};
    }
}

bool isUrlError(const Error& error, std::int64_t code) {
    // The domain and the code must both match; the same number in another domain is not a URL
    // error.
    return error.domain == NSURLErrorDomain && error.code == code;
}

}  // namespace platform
