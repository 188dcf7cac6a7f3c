#include "session/AppAuthSchemeHandler.h"

#include "platform/core/HttpClient.h"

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

// The path of a URL's text: from the end of the authority to the query (or the end).
std::string_view pathOf(std::string_view text) {
    const std::size_t authorityStart = text.find("//");
    if (authorityStart == std::string_view::npos) return {};
    const std::size_t pathStart = std::min(text.find_first_of("/?", authorityStart + 2), text.size());
    return text.substr(pathStart, std::min(text.find('?', pathStart), text.size()) - pathStart);
}

// Whether a server could resolve the path elsewhere than it reads: a segment "." or ".."
// once decoded and cut at its first ";" (servers drop such parameters), an escaped slash
// decoded too; or a backslash, raw or escaped, which many servers read as a slash.
bool mayLeaveItsPlace(std::string_view path) {
    const std::string decoded = percentDecoded(path);
    if (decoded.find('\\') != std::string::npos) return true;
    const std::string_view segments = decoded;
    std::size_t start = 0;
    while (start <= segments.size()) {
        const std::size_t end = std::min(segments.find('/', start), segments.size());
        std::string_view segment = segments.substr(start, end - start);
        segment = segment.substr(0, segment.find(';'));
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

bool isUnderAllowedPath(std::string_view path) {
    // An escaped slash counts as a slash, as a server that decodes it will see it.
    const std::string decoded = percentDecoded(path);
    return decoded == allowedPath || decoded.starts_with(std::string(allowedPath) + "/");
}

}  // namespace

std::optional<AppAuthSchemeHandler::Target> AppAuthSchemeHandler::Target::make(const platform::Url& url,
                                                                                const Context& context) {
    // The origin as written: a default port written out is another origin.
    const auto origin = Origin::init(url);
    if (!origin || !(*origin == context.allowedOrigin)) return std::nullopt;

    // The text as written, cut at the fragment, which never reaches the server.
    const std::string_view written = url.absoluteString();
    const std::string_view text = written.substr(0, written.find('#'));
    const std::size_t authorityStart = text.find("//");
    if (authorityStart == std::string_view::npos) return std::nullopt;
    const std::size_t authorityEnd = std::min(text.find_first_of("/?", authorityStart + 2), text.size());
    if (text.substr(authorityStart + 2, authorityEnd - authorityStart - 2).find('@') != std::string_view::npos) {
        return std::nullopt;
    }
    // Refused as written, never resolved: the client would remove dot segments itself.
    if (mayLeaveItsPlace(pathOf(text))) return std::nullopt;

    // The client rewrites escapes before it sends; the text checked and signed is the
    // one it sends, byte for byte.
    const auto writtenUrl = platform::Url::parse(text);
    auto sent = writtenUrl ? platform::urlAsSent(*writtenUrl) : std::nullopt;
    if (!sent) return std::nullopt;
    // Only escapes, an empty path and a default port may change, never scheme or host.
    const auto sentOrigin = Origin::init(*sent);
    if (!sentOrigin || sentOrigin->scheme != origin->scheme || sentOrigin->host != origin->host) return std::nullopt;
    const std::string_view sentPath = pathOf(sent->absoluteString());
    if (mayLeaveItsPlace(sentPath) || !isUnderAllowedPath(sentPath)) return std::nullopt;
    return Target(std::move(*sent));
}

bool AppAuthSchemeHandler::isAllowed(const platform::Url& target, const Context& context) {
    return Target::make(target, context).has_value();
}
