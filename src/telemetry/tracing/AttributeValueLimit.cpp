#include "telemetry/tracing/AttributeValueLimit.h"

#include "platform/core/Utf8.h"

namespace tracing {

namespace {

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where to cut so as to keep at most maxBytes: before the character that the limit falls
// into. A UTF-8 character has at most three continuation bytes, so the search goes back
// no further than that.
std::size_t characterBoundaryWithin(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    std::size_t cut = maxBytes;
    for (int back = 0; back < 3 && cut > 0 && isContinuationByte(text[cut]); ++back) --cut;
    return cut;
}

}  // namespace

std::string limitUtf8Length(std::string_view text, std::size_t maxBytes) {
    // Cut first, so that a huge text is neither scanned nor copied whole.
    std::string kept = platform::validUtf8(text.substr(0, characterBoundaryWithin(text, maxBytes)));
    // What the cut leaves of ill-formed input has become replacement characters, which
    // can make it longer again, in a buffer that grew for them.
    if (kept.size() > maxBytes) kept.resize(characterBoundaryWithin(kept, maxBytes));
    if (kept.capacity() > kept.size()) kept.shrink_to_fit();
    return kept;
}

bool fitsAttributeLimit(const std::string& text) {
    return text.capacity() <= maxAttributeValueBytes && platform::isValidUtf8(text);
}

}  // namespace tracing
