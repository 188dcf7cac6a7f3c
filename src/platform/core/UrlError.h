#pragma once

#include "platform/core/Error.h"

#include <cstdint>
#include <string>

namespace platform {

// The URL errors of the platform: domain "NSURLErrorDomain" and the codes the URL
// loading system reports.
inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";

enum URLErrorCode : std::int64_t {
    NSURLErrorUnknown = -1,
    NSURLErrorCancelled = -999,
    NSURLErrorBadURL = -1000,
    NSURLErrorTimedOut = -1001,
    NSURLErrorUnsupportedURL = -1002,
    NSURLErrorCannotFindHost = -1003,
    NSURLErrorCannotConnectToHost = -1004,
    NSURLErrorNetworkConnectionLost = -1005,
    NSURLErrorHTTPTooManyRedirects = -1007,
    NSURLErrorNotConnectedToInternet = -1009,
    NSURLErrorBadServerResponse = -1011,
    NSURLErrorUserAuthenticationRequired = -1013,
    NSURLErrorDataLengthExceedsMaximum = -1103,
    NSURLErrorSecureConnectionFailed = -1200,
    NSURLErrorServerCertificateHasBadDate = -1201,
    NSURLErrorServerCertificateUntrusted = -1202,
    NSURLErrorServerCertificateHasUnknownRoot = -1203,
    NSURLErrorServerCertificateNotYetValid = -1204,
    NSURLErrorClientCertificateRejected = -1205,
    NSURLErrorClientCertificateRequired = -1206,
};

// A URL error with no further information: its localized description is the
// platform's generic text.
Error makeUrlError(std::int64_t code);

// A URL error as the loading system reports it: the usual text for the code, the URL
// that failed and, for diagnosis, what the network layer said.
Error makeUrlError(std::int64_t code, const std::string& failingUrl, const std::string& detail);

// The usual text for a code ("The request timed out."); empty for codes without one.
std::string urlErrorDescription(std::int64_t code);

bool isUrlError(const Error& error, std::int64_t code);

}  // namespace platform
