#pragma once

#include <cstddef>
#include <string>

namespace tracing {

// The most bytes of text a span keeps in one attribute value or status description.
// Page messages and answers go into attributes whole, and a page may send megabytes:
// without a cap every queued or retried span would hold all of it.
inline constexpr std::size_t maxAttributeValueBytes = 4096;

// The text cut to at most maxBytes bytes of well-formed UTF-8. A cut never splits a
// character: one that would straddle the limit is left out whole.
std::string limitUtf8Length(std::string text, std::size_t maxBytes);

}  // namespace tracing
