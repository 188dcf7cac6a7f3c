/*
 * Reads a web view's page URL after escaping every percent sign that does not begin a valid
 * escape.
 */
#include "platform/webkit/WebKitPageUrl.h"

#include <cctype>
#include <string>

namespace platform::webkit {

namespace {

bool startsEscape(std::string_view text, std::size_t percent) {
    // An escape needs two hex digits after the "%", both within the text.
    return percent + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[percent + 1])) &&
           std::isxdigit(static_cast<unsigned char>(text[percent + 2]));
}

}  // namespace

std::optional<Url> parsePageUrl(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        escaped.push_back(text[i]);
        // For example, "?done=50%" becomes "?done=50%25", while "%41" is left as it is.
        if (text[i] == '%' && !startsEscape(text, i)) escaped += "25";
    }
    return Url::parse(escaped);
}

}  // namespace platform::webkit
