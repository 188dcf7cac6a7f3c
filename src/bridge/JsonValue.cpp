/*
 * Turns JSON text into JsonValue and back. Parsing first screens the text for NUL bytes and
 * excessive nesting, lets nlohmann parse it without exceptions, then converts the tree recursively
 * with fromJson, every number becoming a double. Encoding walks the value with an Encoder that
 * appends to one string, doing its own string escaping and number formatting. The first non-finite
 * number stops the walk, and the whole encode fails with no partial text. Compact and pretty
 * output follow the same rules and differ only in whitespace.
 */
#include "bridge/JsonValue.h"

#include "platform/core/JsonNesting.h"
#include "platform/core/Utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace {

// The one failure encode and encodePretty can return: a NaN or infinite number anywhere in the
// value.
platform::Error nonFiniteNumberError() {
    return platform::Error{"NSCocoaErrorDomain", 4866, "Invalid number value (infinite or NaN) in JSON write",
                           "EncodingError"};
}

void appendString(std::string& out, const std::string& given) {
    static constexpr char hex[] = "0123456789abcdef";
    // Native strings (device names, SSIDs) may hold bytes that are not UTF-8; WebKit
    // turns a whole reply holding them into "", so they are written as U+FFFD instead.
    std::string repaired;
    if (!platform::isValidUtf8(given)) repaired = platform::validUtf8(given);
    // Valid text is written from the original string without a copy; only invalid text uses the
    // repaired one.
    const std::string& text = repaired.empty() ? given : repaired;
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[(c >> 4) & 0xF]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

bool appendNumber(std::string& out, double number) {
    if (!std::isfinite(number)) return false;
    // 32 bytes hold any int64 (at most 20 characters) and any shortest double form (at most 24).
    char buffer[32];
    // 2^63 is exactly representable; every whole double below it fits int64.
    if (number == std::trunc(number) && number >= -9223372036854775808.0 && number < 9223372036854775808.0) {
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(number));
        out.append(buffer, end);
    } else {
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
        out.append(buffer, end);
    }
    return true;
}

class Encoder {
public:
    explicit Encoder(bool pretty) : pretty_(pretty) {}

    // Returns false only for a non-finite number, and each enclosing array or object returns false
    // at once. Level only sets indentation.
    bool write(const JsonValue& value, int level) {
        switch (value.kind()) {
            case JsonValue::Kind::Null: out += "null"; return true;
            case JsonValue::Kind::Boolean: out += value.asBool() ? "true" : "false"; return true;
            case JsonValue::Kind::Number: return appendNumber(out, value.asNumber());
            case JsonValue::Kind::String: appendString(out, value.asString()); return true;
            case JsonValue::Kind::Array: {
                const auto& items = value.asArray();
                out.push_back('[');
                bool first = true;
                for (const auto& item : items) {
                    if (!first) out.push_back(',');
                    first = false;
                    newline(level + 1);
                    if (!write(item, level + 1)) return false;
                }
                // Empty containers stay "[]" or "{}" even when pretty; otherwise the closing
                // bracket goes on its own line at the parent's indentation.
                if (!items.empty()) newline(level);
                out.push_back(']');
                return true;
            }
            case JsonValue::Kind::Object: {
                const auto& entries = value.asObject();
                out.push_back('{');
                bool first = true;
                // Object is a std::map, so keys come out in sorted byte order and equal values
                // always encode to equal text.
                for (const auto& [key, item] : entries) {
                    if (!first) out.push_back(',');
                    first = false;
                    newline(level + 1);
                    appendString(out, key);
                    out += pretty_ ? " : " : ":";
                    if (!write(item, level + 1)) return false;
                }
                if (!entries.empty()) newline(level);
                out.push_back('}');
                return true;
            }
        }
        // Reached only if kind() yields something outside the six kinds; it then fails with the
        // non-finite error.
        return false;
    }

    std::string out;

private:
    // Compact mode writes no whitespace at all; pretty mode indents two blanks per level, e.g.
    // level 2 gets four.
    void newline(int level) {
        if (!pretty_) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    }
    bool pretty_;
};

platform::Result<std::string> encodeWith(const JsonValue& value, bool pretty) {
    Encoder encoder(pretty);
    if (!encoder.write(value, 0)) return nonFiniteNumberError();
    return std::move(encoder.out);
}

}  // namespace

JsonValue JsonValue::fromJson(const nlohmann::json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::boolean: return JsonValue(json.get<bool>());
        // Integers above 2^53 lose precision here, e.g. 9007199254740993 becomes 9007199254740992.
        case nlohmann::json::value_t::number_integer: return JsonValue(static_cast<double>(json.get<std::int64_t>()));
        case nlohmann::json::value_t::number_unsigned: return JsonValue(static_cast<double>(json.get<std::uint64_t>()));
        case nlohmann::json::value_t::number_float: return JsonValue(json.get<double>());
        case nlohmann::json::value_t::string: return JsonValue(json.get<std::string>());
        case nlohmann::json::value_t::array: {
            Array items;
            items.reserve(json.size());
            for (const auto& item : json) items.push_back(fromJson(item));
            return JsonValue(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            Object entries;
            for (const auto& [key, item] : json.items()) entries.insert_or_assign(key, fromJson(item));
            return JsonValue(std::move(entries));
        }
        // The null kind, and the discarded value, both become null.
        default: return JsonValue();
    }
}

JsonValue JsonValue::parse(std::string_view text) {
    // A NUL is never part of JSON text, yet the parser takes it for the end of input
    // and would accept what comes before it.
    if (text.find('\0') != std::string_view::npos) return JsonValue();
    // Rejected before parsing, so text nested beyond maximumDepth never reaches the parser at all.
    if (platform::jsonNestsDeeperThan(text, maximumDepth)) return JsonValue();
    // nlohmann rejects invalid UTF-8 and anything RFC 8259 does not allow.
    auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // Invalid text, an embedded NUL and excessive depth all give the same null as the literal
    // "null".
    if (json.is_discarded()) return JsonValue();
    return fromJson(json);
}

platform::Result<std::string> JsonValue::encode() const { return encodeWith(*this, false); }

platform::Result<std::string> JsonValue::encodePretty() const { return encodeWith(*this, true); }
