#pragma once

#include "platform/core/Error.h"

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>

// How the libsoup client turns its failures into the platform's URL errors.
namespace platform::soup {

// The server certificate that the client refused, as the TLS layer judged it.
struct RefusedCertificate {
    GTlsCertificateFlags flags;
    bool selfSigned;
};

// One refused server certificate: dates first, then an unknown issuer (a lone
// self-signed certificate is untrusted, a chain to a root nobody trusts has an unknown
// root), then every other problem (wrong host, revoked, insecure) is untrusted.
std::int64_t urlErrorCodeForCertificate(const RefusedCertificate& certificate);

// The URL error code for a failure of the network layer. deadlinePassed tells a
// cancellation by the request's own deadline from one by its caller.
std::int64_t urlErrorCodeForFailure(const GError* error, bool deadlinePassed,
                                    const std::optional<RefusedCertificate>& refused);

Error urlErrorForFailure(const GError* error, bool deadlinePassed, const std::optional<RefusedCertificate>& refused,
                         const std::string& failingUrl);

}  // namespace platform::soup
