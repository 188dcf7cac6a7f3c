#include "session/AppAuthSchemeHandler.h"

#include <algorithm>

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

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

bool hasDotSegment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<AppAuthSchemeHandler::Target> AppAuthSchemeHandler::Target::make(const platform::Url& url,
                                                                                const Context& context) {
    const auto origin = Origin::init(url);
    if (!origin || !(*origin == context.allowedOrigin)) return std::nullopt;

    // The text as written, cut at the fragment, and the parts of it that are sent.
    const std::string_view written = url.absoluteString();
    const std::string_view text = written.substr(0, written.find('#'));
    const std::size_t authorityStart = text.find("//");
    if (authorityStart == std::string_view::npos) return std::nullopt;
    const std::size_t pathStart = std::min(text.find_first_of("/?", authorityStart + 2), text.size());
    if (text.substr(authorityStart + 2, pathStart - authorityStart - 2).find('@') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rawPath = text.substr(pathStart, std::min(text.find('?', pathStart), text.size()) - pathStart);

    // Dot segments as written, escaped, or behind an escaped slash are all refused.
    const std::string decodedPath = percentDecoded(rawPath);
    if (hasDotSegment(rawPath) || hasDotSegment(decodedPath)) return std::nullopt;
    // An escaped slash counts as a slash, as a server that decodes it will see it.
    if (decodedPath != allowedPath && !decodedPath.starts_with(std::string(allowedPath) + "/")) return std::nullopt;

    auto sent = platform::Url::parse(text);
    if (!sent || sent->absoluteString() != text) return std::nullopt;
    return Target(std::move(*sent));
}

bool AppAuthSchemeHandler::isAllowed(const platform::Url& target, const Context& context) {
    return Target::make(target, context).has_value();
}
