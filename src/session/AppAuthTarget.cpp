#include "session/AppAuthSchemeHandler.h"

namespace {
constexpr std::string_view schemePrefix = "ombrix-res:";
constexpr std::string_view allowedPath = "/screenshot";
}  // namespace

std::optional<platform::Url> AppAuthSchemeHandler::targetURL(const platform::Url& schemeUrl) {
    const std::string_view text = schemeUrl.absoluteString();
    if (!text.starts_with(schemePrefix)) return std::nullopt;
    const std::string_view rest = text.substr(schemePrefix.size());
    if (!rest.starts_with("http://") && !rest.starts_with("https://")) return std::nullopt;
    return platform::Url::parse(rest);
}

bool AppAuthSchemeHandler::isAllowed(const platform::Url& target, const Context& context) {
    const auto origin = Origin::init(target);
    if (!origin || !(*origin == context.allowedOrigin)) return false;
    // The decoded path: an escaped slash counts as a slash, as the server will see it.
    const std::string& path = target.path();
    return path == allowedPath || path.starts_with(std::string(allowedPath) + "/");
}
