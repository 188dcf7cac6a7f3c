#pragma once

#include <string>
#include <string_view>

namespace platform {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing
// above U+10FFFF).
bool isValidUtf8(std::string_view text);
// Where the first ill-formed sequence starts, in bytes; npos when there is none.
std::size_t firstIllFormedUtf8(std::string_view text);

// The text as well-formed UTF-8: every ill-formed sequence becomes U+FFFD, one for
// each maximal subpart (the Unicode standard's recommended practice, as browsers do).
// Well-formed text comes back unchanged.
std::string validUtf8(std::string_view text);
std::string validUtf8(std::string&& text);

}  // namespace platform
