/*
 * Checks `JsonValue`'s parser and encoders. Any invalid, over-deep or NUL-holding text parses to a
 * null value rather than reporting an error. `encode` and `encodePretty` return a result that is
 * not ok when a non-finite number appears anywhere in the value. Encoding is compact, escapes the
 * slash, prints whole numbers without a fraction, and writes ill-formed UTF-8 as U+FFFD, so that
 * every written text parses again.
 */
#include "bridge/JsonValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// On a failed encode this records a test failure and returns an empty string. The caller's
// comparison then fails as well, instead of `value()` being read from a failed result.
std::string encoded(const JsonValue& value) {
    auto text = value.encode();
    EXPECT_TRUE(text.ok());
    return text.ok() ? text.value() : std::string();
}

TEST(JsonValueTest, KeepsSixKindsApart) {
    EXPECT_EQ(JsonValue::parse("true").kind(), JsonValue::Kind::Boolean);
    EXPECT_EQ(JsonValue::parse("1").kind(), JsonValue::Kind::Number);
    EXPECT_EQ(JsonValue::parse("0").kind(), JsonValue::Kind::Number);
    EXPECT_EQ(JsonValue::parse("null").kind(), JsonValue::Kind::Null);
    EXPECT_EQ(JsonValue::parse("\"x\"").kind(), JsonValue::Kind::String);
    EXPECT_EQ(JsonValue::parse("[]").kind(), JsonValue::Kind::Array);
    EXPECT_EQ(JsonValue::parse("{}").kind(), JsonValue::Kind::Object);
    // A boolean never equals a number, even when they match as 1 and 0.
    EXPECT_NE(JsonValue(true), JsonValue(1));
    EXPECT_NE(JsonValue(false), JsonValue(0));
}

TEST(JsonValueTest, InvalidTextParsesToNull) {
    // Covers empty text, an unclosed array, a trailing comma, single quotes, a truncated literal,
    // text after the value, an ill-formed UTF-8 pair, NaN, a leading zero and a raw control
    // character inside a string.
    const char* invalid[] = {"", "[", "[1,]", "{'a':1}", "nul", "[1] [2]", "\"\xC3\x28\"", "NaN", "01", "\"\x01\""};
    for (const char* text : invalid) {
        EXPECT_TRUE(JsonValue::parse(text).isNull()) << text;
    }
}

TEST(JsonValueTest, DeepNestingParsesToNullInsteadOfExhaustingTheStack) {
    // 100000 levels is far past the limit. Exactly `maximumDepth` levels still parse, so the limit
    // is inclusive.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(JsonValue::parse(deep).isNull());
    const std::string fine = std::string(JsonValue::maximumDepth, '[') + std::string(JsonValue::maximumDepth, ']');
    EXPECT_TRUE(JsonValue::parse(fine).isArray());
    // Brackets inside strings do not count.
    EXPECT_TRUE(JsonValue::parse("[\"" + std::string(1000, '[') + "\"]").isArray());
}

TEST(JsonValueTest, ParsesUtf8AndEscapes) {
    auto value = JsonValue::parse(R"(["\u00e4\ud83d\ude00", "\/"])");
    ASSERT_TRUE(value.isArray());
    EXPECT_EQ(value.asArray()[0].asString(), "\xC3\xA4\xF0\x9F\x98\x80");
    EXPECT_EQ(value.asArray()[1].asString(), "/");
}

TEST(JsonValueTest, EncodesCompactlyWithTheSlashEscaped) {
    struct Case {
        JsonValue value;
        std::string text;
    };
    // Whole numbers print without a fraction up to 1e18, and 1e20 switches to exponent form. -0.0
    // prints as plain 0.
    const Case cases[] = {
        {JsonValue("a/b"), R"("a\/b")"},
        {JsonValue(100.0), "100"},
        {JsonValue(-0.0), "0"},
        {JsonValue(0.5), "0.5"},
        {JsonValue(1e18), "1000000000000000000"},
        {JsonValue(1e20), "1e+20"},
        {JsonValue(1e300), "1e+300"},
        {JsonValue(0.1), "0.1"},
        {JsonValue(true), "true"},
        {JsonValue(nullptr), "null"},
        {JsonValue("q\"\\\n\t\x01"), R"("q\"\\\n\t\u0001")"},
        {JsonValue("\xC3\xA4"), "\"\xC3\xA4\""},
        {JsonValue::array({1, "x", false, nullptr}), R"([1,"x",false,null])"},
        {JsonValue::object({{"k", JsonValue::array({})}}), R"({"k":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded(c.value), c.text);
}

TEST(JsonValueTest, FractionalNumbersReadBackToTheSameDouble) {
    // These include the smallest subnormal double and a value near 2^63. The encoder has to print
    // enough digits for each one to parse back bit-exact.
    for (double number : {0.1, 1.0 / 3.0, -2.5e-7, 123456.789, 9.2233720368547758e18, 5e-324}) {
        auto text = encoded(JsonValue(number));
        EXPECT_EQ(JsonValue::parse(text).asNumber(), number) << text;
    }
}

TEST(JsonValueTest, NonFiniteNumbersCannotBeEncoded) {
    for (double number : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()}) {
        // The non-finite number sits two levels deep, and it still fails the whole encode in both
        // forms.
        auto nested = JsonValue::object({{"a", JsonValue::array({1, number})}});
        EXPECT_FALSE(nested.encode().ok());
        EXPECT_FALSE(nested.encodePretty().ok());
    }
}

TEST(JsonValueTest, PrettyTextParsesBackToTheSameValue) {
    auto value = JsonValue::array({57, JsonValue::object({{"name", "a/b"}, {"on", true}})});
    auto pretty = value.encodePretty();
    ASSERT_TRUE(pretty.ok());
    // The pretty form must contain line breaks and still parse back equal to the original value.
    EXPECT_NE(pretty.value().find('\n'), std::string::npos);
    EXPECT_EQ(JsonValue::parse(pretty.value()), value);
}

// A NUL ends the parser's input, yet it is never part of JSON text: text holding one is
// not JSON, wherever the NUL is.
TEST(JsonValueTest, TextHoldingANulParsesToNull) {
    // Each text places the NUL in a different spot: after a complete array (19 bytes, the first 14
    // valid), after a valid array followed by a stray byte, alone, inside a string, and after 601
    // open brackets. Each of them must parse to null.
    const std::string texts[] = {std::string("[\"worker\",630]\0junk", 19), std::string("[\"\"]\0\xCD", 6),
                                 std::string("\0", 1), std::string("[\"a\0b\"]", 7),
                                 std::string("[") + std::string(600, '[') + std::string("\0", 1)};
    for (const auto& text : texts) EXPECT_TRUE(JsonValue::parse(text).isNull()) << text.size();
    // Without the NUL, the same array parses.
    EXPECT_TRUE(JsonValue::parse("[\"worker\",630]").isArray());
}

// Native strings (device names, SSIDs) may hold bytes that are not UTF-8: the text written
// is UTF-8 all the same, each ill-formed sequence as U+FFFD, so the page can parse it.
TEST(JsonValueTest, InvalidUtf8IsWrittenAsReplacementCharacters) {
    struct Case {
        std::string given;
        std::string written;
    };
    // Each ill-formed sequence becomes as many U+FFFD characters as the comment beside it implies.
    // For example, the overlong slash gives two, and the three-byte prefix cut short by `(` gives
    // one, followed by the `(`.
    const Case cases[] = {
        {"Caf\xE9 Wi-Fi", "\"Caf\xEF\xBF\xBD Wi-Fi\""},                      // Latin-1 byte
        {"\xC3", "\"\xEF\xBF\xBD\""},                                          // cut short at the end
        {"\xE2\x82(", "\"\xEF\xBF\xBD(\""},                                    // one for the maximal subpart
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                          // overlong slash
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},          // a surrogate
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
        {"ok \xC3\xA4 \xF0\x9F\x98\x80", "\"ok \xC3\xA4 \xF0\x9F\x98\x80\""},  // well-formed stays
    };
    for (const auto& c : cases) {
        const auto text = encoded(JsonValue::object({{"name", c.given}}));
        EXPECT_EQ(text, "{\"name\":" + c.written + "}") << c.given;
        // What was written reads back as JSON (it would not if the bytes were copied).
        EXPECT_TRUE(JsonValue::parse(text).isObject()) << c.given;
    }
    // Object keys get the same replacement as values: the lone 0xFF byte becomes one U+FFFD.
    EXPECT_EQ(encoded(JsonValue::object({{"k\xFF", 1}})), "{\"k\xEF\xBF\xBD\":1}");
    // The pretty encoder replaces ill-formed bytes as well, so its output also parses.
    auto pretty = JsonValue::array({"\xFF"}).encodePretty();
    ASSERT_TRUE(pretty.ok());
    EXPECT_TRUE(JsonValue::parse(pretty.value()).isArray());
}

}  // namespace
