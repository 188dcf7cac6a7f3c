#pragma once

#include "platform/core/Url.h"

#include <optional>
#include <string_view>

namespace platform::webkit {

// The URL of the page a web view shows. The web view keeps a "%" that starts no escape
// as it was written (a page at "?done=50%" is a valid page); such a sign is read as a
// literal percent sign so that the page still has its scheme, host and port.
std::optional<Url> parsePageUrl(std::string_view text);

}  // namespace platform::webkit
