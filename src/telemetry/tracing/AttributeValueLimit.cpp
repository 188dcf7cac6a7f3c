#include "telemetry/tracing/AttributeValueLimit.h"

#include "platform/core/Utf8.h"

namespace tracing {

namespace {

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Cuts before the character that the limit falls into. A UTF-8 character has at most
// three continuation bytes, so the search goes back no further than that.
void cutAtCharacterBoundary(std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return;
    std::size_t cut = maxBytes;
    for (int back = 0; back < 3 && cut > 0 && isContinuationByte(text[cut]); ++back) --cut;
    text.resize(cut);
}

}  // namespace

std::string limitUtf8Length(std::string text, std::size_t maxBytes) {
    // Cut first, so that a huge text is not scanned whole; what the cut leaves of
    // ill-formed input becomes replacement characters, which can make it longer again.
    cutAtCharacterBoundary(text, maxBytes);
    text = platform::validUtf8(std::move(text));
    cutAtCharacterBoundary(text, maxBytes);
    return text;
}

}  // namespace tracing
