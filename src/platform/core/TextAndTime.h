#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The byte offsets at which the UTF-8 text's user-perceived characters (extended
// grapheme clusters) end, in order; the last is the text's length. ICU decides.
std::vector<std::size_t> characterEnds(std::string_view utf8);

// The IANA identifier of the system's current time zone ("Europe/Berlin"), "UTC" when
// none can be found.
std::string currentTimeZoneIdentifier();

}  // namespace platform
