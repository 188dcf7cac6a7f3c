/*
 * Checks and repairs UTF-8 with ICU's U8_ macros. validUtf8 first scans with firstIllFormedUtf8
 * and rebuilds the string only when that scan finds an ill-formed sequence.
 */
#include "platform/core/Utf8.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace platform {

bool isValidUtf8(std::string_view text) { return firstIllFormedUtf8(text) == std::string_view::npos; }

std::size_t firstIllFormedUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        // ASCII bytes are stepped over without calling the macro.
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const auto start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past the sequence, or past its maximal ill-formed subpart, and sets c
        // negative when the bytes are ill-formed; start keeps the offset to report.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return static_cast<std::size_t>(start);
    }
    return std::string_view::npos;
}

std::string validUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::string out;
    out.reserve(text.size() + 8);
    std::int64_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // Each ill-formed subpart yields U+FFFD, which encodes as three bytes, so a lone 0x80 byte
        // grows the output by two.
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        std::uint8_t encoded[U8_MAX_LENGTH];
        std::int32_t size = 0;
        U8_APPEND_UNSAFE(encoded, size, c);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
    }
    return out;
}

std::string validUtf8(std::string&& text) {
    // The view built for the slow path refers to text, which lives for the whole call.
    if (isValidUtf8(text)) return std::move(text);
    return validUtf8(std::string_view(text));
}

}  // namespace platform
