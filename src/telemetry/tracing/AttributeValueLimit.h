#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tracing {

// The most bytes of text a span keeps in one attribute value or status description.
// Page messages and answers go into attributes whole, and a page may send megabytes:
// without a cap every queued or retried span would hold all of it.
inline constexpr std::size_t maxAttributeValueBytes = 4096;

// The text cut to at most maxBytes bytes of well-formed UTF-8, in a string of its own
// length: only the kept bytes are copied, so a cut of a huge text never holds a buffer
// the size of the whole. A cut never splits a character: one that would straddle the
// limit is left out whole.
std::string limitUtf8Length(std::string_view text, std::size_t maxBytes);

// Whether a span keeps the text as it is: well-formed, within the limit, and in a buffer
// no larger than the limit. Any other text is kept as limitUtf8Length gives it.
bool fitsAttributeLimit(const std::string& text);

// What a span keeps of a text. A caller holding a long text hands the span this instead
// of the text itself, so that the whole is never copied only to be cut.
inline std::string attributeText(std::string_view text) { return limitUtf8Length(text, maxAttributeValueBytes); }

}  // namespace tracing
