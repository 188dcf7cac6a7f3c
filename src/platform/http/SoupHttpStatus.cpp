#include "platform/core/HttpStatus.h"

#include <libsoup/soup.h>

namespace platform {

std::string localizedStringForStatusCode(int statusCode) {
    // libsoup's table knows no phrase for 0, which no HTTP server sends.
    if (statusCode == 0) return "No HTTP Response";
    if (statusCode < 0) return "Unknown Error";
    return soup_status_get_phrase(static_cast<guint>(statusCode));
}

}  // namespace platform
