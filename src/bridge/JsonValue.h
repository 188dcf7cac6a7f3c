#pragma once

#include "platform/core/Result.h"

#include <concepts>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The dynamic JSON value in which bridge arguments, query answers and page events
// travel. Six distinct kinds: a boolean is never a number and no number is a boolean.
class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue>;
    enum class Kind { Null, Boolean, Number, String, Array, Object };

    // Building from plain values.
    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool value) : value_(value) {}
    JsonValue(double value) : value_(value) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    JsonValue(T value) : value_(static_cast<double>(value)) {}
    JsonValue(const char* value) : value_(std::string(value)) {}
    JsonValue(std::string value) : value_(std::move(value)) {}
    JsonValue(std::string_view value) : value_(std::string(value)) {}
    JsonValue(Array value) : value_(std::move(value)) {}
    JsonValue(Object value) : value_(std::move(value)) {}

    static JsonValue array(std::initializer_list<JsonValue> items = {}) { return JsonValue(Array(items)); }
    static JsonValue object(std::initializer_list<std::pair<const std::string, JsonValue>> entries = {}) {
        return JsonValue(Object(entries));
    }
    // A value read from nlohmann::json (numbers become doubles).
    static JsonValue fromJson(const nlohmann::json& json);

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Boolean; }
    bool isNumber() const { return kind() == Kind::Number; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isObject() const { return kind() == Kind::Object; }

    bool asBool() const { return std::get<bool>(value_); }
    double asNumber() const { return std::get<double>(value_); }
    const std::string& asString() const { return std::get<std::string>(value_); }
    const Array& asArray() const { return std::get<Array>(value_); }
    const Object& asObject() const { return std::get<Object>(value_); }

    // Parses UTF-8 JSON text (RFC 8259). Text that is not valid JSON, or that nests
    // deeper than maximumDepth, parses to null.
    static JsonValue parse(std::string_view text);
    static constexpr int maximumDepth = 512;

    // Compact text: no whitespace, "/" written as "\/", whole numbers that fit a signed
    // 64-bit integer written as integers, other numbers in their shortest round-trip
    // form. Fails when the value holds a number that is not finite.
    platform::Result<std::string> encode() const;
    // The same rules, indented by two blanks per level (for span attributes).
    platform::Result<std::string> encodePretty() const;

    bool operator==(const JsonValue& other) const = default;

private:
    std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value_{nullptr};
};
