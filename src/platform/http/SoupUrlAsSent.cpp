#include "platform/core/HttpClient.h"

#include "platform/glib/GLibOwned.h"

#include <libsoup/soup.h>

namespace platform {

namespace {
// The parse libsoup makes of a request's URL (soup_message_new), and its text back.
std::optional<std::string> reparsed(const std::string& text) {
    OwnedUri uri(g_uri_parse(text.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
    if (!uri) return std::nullopt;
    OwnedChars written(g_uri_to_string(uri.get()));
    if (!written) return std::nullopt;
    return std::string(written.get());
}
}  // namespace

std::optional<Url> urlAsSent(const Url& url) {
    auto sent = reparsed(url.absoluteString());
    // A text libsoup would rewrite once more is not what it sends.
    if (!sent || reparsed(*sent) != sent) return std::nullopt;
    return Url::parse(*sent);
}

}  // namespace platform
