#include "telemetry/export/OtlpHeadersVariable.h"

#include <gtest/gtest.h>

namespace {

using platform::HttpHeaders;

struct HeadersCase {
    const char* name;
    const char* text;
    HttpHeaders expected;
};
void PrintTo(const HeadersCase& headersCase, std::ostream* out) { *out << headersCase.name; }

class OtlpHeadersVariableTest : public testing::TestWithParam<HeadersCase> {};

TEST_P(OtlpHeadersVariableTest, ParsesTheVariableLikeTheOpenTelemetryFormat) {
    EXPECT_EQ(telemetry::parseOtlpHeaders(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtlpHeadersVariableTest,
    testing::Values(
        HeadersCase{"Empty", "", {}},
        HeadersCase{"OnePair", "api-key=secret", {{"api-key", "secret"}}},
        HeadersCase{"TwoPairs", "a=1,b=2", {{"a", "1"}, {"b", "2"}}},
        // Whitespace around keys and values is trimmed, and empty entries are skipped.
        HeadersCase{"TrimmedAndEmptyEntriesSkipped", " a = 1 ,\tb=2\t,, ", {{"a", "1"}, {"b", "2"}}},
        // Values are percent-decoded; an encoded comma or equals sign is part of the value.
        HeadersCase{"PercentDecoded",
                    "Authorization=Basic%20dXNlcjpwYXNz,x=a%2Cb%3Dc",
                    {{"Authorization", "Basic dXNlcjpwYXNz"}, {"x", "a,b=c"}}},
        // Two valid pairs and an entry without an equals sign: the entry is skipped.
        HeadersCase{"EntryWithoutEqualsSkipped", "a=1,novalue,b=2", {{"a", "1"}, {"b", "2"}}},
        // Not exactly one key and one value.
        HeadersCase{"NotOneKeyAndOneValue", "a=1=2,=v,k=,ok=yes", {{"ok", "yes"}}},
        // Keys must be tokens; values must be baggage octets (no space, quote, semicolon, backslash).
        HeadersCase{"InvalidCharacters",
                    "bad key=1,k(1)=2,k=two words,k=\"q\",k=a;b,k=a\\b,good=1",
                    {{"good", "1"}}},
        // Broken percent escapes, and escapes that decode to line breaks, are skipped.
        HeadersCase{"BadEscapesAndLineBreaks", "a=%2,b=%zz,c=x%0D%0AInjected:%201,d=%41", {{"d", "A"}}}),
    [](const testing::TestParamInfo<HeadersCase>& info) { return std::string(info.param.name); });

}  // namespace
