/*
 * Turns the OTEL_EXPORTER_OTLP_HEADERS text into request headers: parseOtlpHeaders splits it at
 * commas, parseEntry checks and percent-decodes each key=value entry and drops any that fails, and
 * otlpHeadersFromEnvironment parses the variable once and keeps the result for the life of the
 * process. Entries keep their written order and duplicates are all kept.
 */
#include "telemetry/export/OtlpHeadersVariable.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

namespace telemetry {

namespace {

// Only spaces and tabs are trimmed; any other whitespace stays and then fails the key or value
// character checks.
std::string_view trimWhitespace(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// RFC 9110 token characters.
bool isTokenCharacter(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// W3C Baggage value octets: visible ASCII except '"', ',', ';' and '\'.
bool isValueCharacter(unsigned char c) {
    return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each '%' must be followed by two hex digits of either case: "a%2Cb" becomes "a,b", while "a%2"
// or "%zz" fails the whole value.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        // Rejects a '%' with fewer than two characters after it.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // Decoding can yield any byte, non-ASCII included; control bytes are caught afterwards by
        // isSafeHeaderValue.
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return decoded;
}

// A decoded value may not smuggle line breaks or other control characters into the request.
bool isSafeHeaderValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab is allowed, as in HTTP field values; DEL and every other byte below 0x20, such as CR
        // and LF, rejects the value.
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

std::optional<std::pair<std::string, std::string>> parseEntry(std::string_view entry) {
    const auto equals = entry.find('=');
    // A missing '=' and a second '=' both skip the entry: "k=v=w" is dropped rather than split.
    if (equals == std::string_view::npos || entry.find('=', equals + 1) != std::string_view::npos) return std::nullopt;
    const auto key = trimWhitespace(entry.substr(0, equals));
    const auto value = trimWhitespace(entry.substr(equals + 1));
    // Trimming comes before the emptiness check, so "k= " is skipped too.
    if (key.empty() || value.empty()) return std::nullopt;
    if (!std::all_of(key.begin(), key.end(), [](char c) { return isTokenCharacter(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    // Raw characters are checked before decoding, so a literal space or quote inside a value
    // fails, while its %20 or %22 form passes.
    if (!std::all_of(value.begin(), value.end(), [](char c) { return isValueCharacter(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    auto decoded = percentDecode(value);
    // The decoded value is checked again: "%0A" passes the raw check but decodes to a line break,
    // so the entry is skipped.
    if (!decoded || decoded->empty() || !isSafeHeaderValue(*decoded)) return std::nullopt;
    return std::pair{std::string(key), std::move(*decoded)};
}

}  // namespace

platform::HttpHeaders parseOtlpHeaders(std::string_view text) {
    platform::HttpHeaders headers;
    while (true) {
        // Each comma ends one entry and the last piece runs to the end of the text; empty pieces
        // from ",," or a trailing comma fail parseEntry, so empty text gives no headers.
        const auto comma = text.find(',');
        if (auto pair = parseEntry(text.substr(0, comma))) headers.push_back(std::move(*pair));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return headers;
}

const platform::HttpHeaders& otlpHeadersFromEnvironment() {
    // Initialised once, thread-safely, on the first call; later changes to the variable are never
    // seen.
    static const platform::HttpHeaders headers = [] {
        const char* text = std::getenv("OTEL_EXPORTER_OTLP_HEADERS");
        return text ? parseOtlpHeaders(text) : platform::HttpHeaders{};
    }();
    return headers;
}

}  // namespace telemetry
