/*
 * Derives an Origin from a URL, lower-casing scheme and host so that differently cased URLs
 * compare equal.
 */
#include "session/AppAuthSchemeHandler.h"

#include <algorithm>
#include <cctype>

namespace {
std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}
}  // namespace

std::optional<AppAuthSchemeHandler::Origin> AppAuthSchemeHandler::Origin::init(const std::optional<platform::Url>& url) {
    if (!url || url->scheme().empty()) return std::nullopt;
    std::string scheme = lowerCased(url->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!url->host()) return std::nullopt;
    return Origin{std::move(scheme), lowerCased(*url->host()), url->port()};
}
