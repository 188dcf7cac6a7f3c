#pragma once

#include "platform/core/Async.h"
#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Url.h"

#include <cstdint>
#include <optional>
#include <string>

// The authenticated resource fetch behind the "ombrix-res" scheme, and the two value
// types that tie the session credentials to one web origin. Never instantiated.
class AppAuthSchemeHandler {
public:
    AppAuthSchemeHandler() = delete;

    // The origin of a page or resource URL: lower-cased scheme ("http" or "https"),
    // lower-cased host, and the port only when the URL writes one. 443 written out is
    // not the same origin as no port.
    struct Origin {
        std::string scheme;
        std::string host;
        std::optional<std::int64_t> port;

        // Absent for no URL and for any URL that is not http or https with a host.
        static std::optional<Origin> init(const std::optional<platform::Url>& url);
        bool operator==(const Origin&) const = default;
    };

    // What one authenticated request needs. The secret and token are never logged.
    struct Context {
        std::string secret;
        std::string token;
        Origin allowedOrigin;
    };
};
