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

// How far a failed request had come.
struct FailedRequest {
    // Tells a cancellation by the request's own deadline from one by its caller.
    bool deadlinePassed = false;
    // The request went out on its connection: any TLS handshake was over by then.
    bool sent = false;
    std::optional<RefusedCertificate> refused;
};

// The URL error code for a failure of the network layer. A TLS failure is a secure
// connection failure only while the connection is being secured; once the request is
// out, the TLS layer failing to read (a close without close-notify, say) is a lost
// connection like any other.
std::int64_t urlErrorCodeForFailure(const GError* error, const FailedRequest& request);

Error urlErrorForFailure(const GError* error, const FailedRequest& request, const std::string& failingUrl);

}  // namespace platform::soup
