#include "platform/core/Url.h"

#include <glib.h>

#include <memory>

namespace platform {

namespace {

struct UriDeleter {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct CharsDeleter {
    void operator()(char* text) const { g_free(text); }
};

// Blanks, control characters and non-ASCII bytes never appear in a URL as the web view
// hands it over; GUri would take some of them, but they cannot go on a request line.
bool hasOnlyUrlCharacters(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty() || !hasOnlyUrlCharacters(text)) return std::nullopt;
    const std::string owned(text);
    // Every component stays encoded here; only the path is decoded below, so an escaped
    // byte in the query or fragment cannot make the whole URL fail.
    std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!uri) return std::nullopt;  // also every relative reference

    UrlParts parts;
    parts.absoluteString = owned;
    // GUri lower-cases the scheme; keep it as written.
    parts.scheme = owned.substr(0, owned.find(':'));
    if (const char* host = g_uri_get_host(uri.get()); host != nullptr && *host != '\0') parts.host = host;
    if (const int port = g_uri_get_port(uri.get()); port >= 0) parts.port = port;
    // GUri has already removed "." and ".." segments (escaped ones too), as the request
    // that libsoup sends for this text will.
    std::unique_ptr<char, CharsDeleter> path(g_uri_unescape_string(g_uri_get_path(uri.get()), nullptr));
    if (!path) return std::nullopt;  // an escaped NUL
    parts.path = path.get();
    return parts.make();
}

}  // namespace platform
