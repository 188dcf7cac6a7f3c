#include "platform/core/Url.h"

#include "platform/glib/GLibOwned.h"

#include <glib.h>

namespace platform {

namespace {

// Blanks, control characters and non-ASCII bytes never appear in a URL as the web view
// hands it over; GUri would take some of them, but they cannot go on a request line.
bool hasOnlyUrlCharacters(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

struct SplitParts {
    char* scheme = nullptr;
    char* host = nullptr;
    char* path = nullptr;
    int port = -1;
    ~SplitParts() {
        g_free(scheme);
        g_free(host);
        g_free(path);
    }
};

// The percent-decoded path; nothing for an escaped NUL.
std::optional<std::string> decodedPath(const char* path) {
    OwnedChars decoded(g_uri_unescape_string(path, nullptr));
    if (!decoded) return std::nullopt;
    return std::string(decoded.get());
}

}  // namespace

std::optional<Url> Url::parseReference(std::string_view text) {
    if (auto absolute = parse(text)) return absolute;
    if (text.empty() || !hasOnlyUrlCharacters(text)) return std::nullopt;
    const std::string owned(text);
    SplitParts split;
    if (!g_uri_split(owned.c_str(), G_URI_FLAGS_ENCODED, &split.scheme, nullptr, &split.host, &split.port, &split.path,
                     nullptr, nullptr, nullptr)) {
        return std::nullopt;
    }
    // A scheme that parse refused makes no relative reference of the rest.
    if (split.scheme != nullptr) return std::nullopt;
    const bool hasHost = split.host != nullptr && *split.host != '\0';
    // Without an authority, a colon in the first segment would be read as a scheme's end:
    // such text is no reference ("1http://h/", "127.0.0.1:8080").
    const std::string_view path = split.path != nullptr ? split.path : "";
    if (split.host == nullptr && path.substr(0, path.find('/')).find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    auto decoded = decodedPath(split.path != nullptr ? split.path : "");
    if (!decoded) return std::nullopt;
    UrlParts parts;
    parts.absoluteString = owned;
    if (hasHost) parts.host = split.host;
    if (split.port >= 0) parts.port = split.port;
    parts.path = std::move(*decoded);
    return parts.make();
}

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty() || !hasOnlyUrlCharacters(text)) return std::nullopt;
    const std::string owned(text);
    // Every component stays encoded here; only the path is decoded below, so an escaped
    // byte in the query or fragment cannot make the whole URL fail.
    OwnedUri uri(g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!uri) return std::nullopt;  // also every relative reference

    UrlParts parts;
    parts.absoluteString = owned;
    // GUri lower-cases the scheme; keep it as written.
    parts.scheme = owned.substr(0, owned.find(':'));
    if (const char* host = g_uri_get_host(uri.get()); host != nullptr && *host != '\0') parts.host = host;
    if (const int port = g_uri_get_port(uri.get()); port >= 0) parts.port = port;
    // GUri has already removed "." and ".." segments (escaped ones too), as the request
    // that libsoup sends for this text will.
    auto path = decodedPath(g_uri_get_path(uri.get()));
    if (!path) return std::nullopt;  // an escaped NUL
    parts.path = std::move(*path);
    return parts.make();
}

}  // namespace platform
