#include "telemetry/tracing/AttributeValueLimit.h"

#include "platform/core/Utf8.h"
#include "support/InMemorySpanProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace {

using tracing::limitUtf8Length;

// Keeps the span it is given as it came, buffers and all: a copy would have fresh ones.
class KeepingProcessor final : public tracing::SpanProcessor {
public:
    void onEnd(tracing::SpanData span) override { ended = std::move(span); }
    void shutdown() override {}
    std::optional<tracing::SpanData> ended;
};

TEST(AttributeValueLimitTest, CutsAtTheLastCharacterBoundaryWithinTheLimit) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string euro = "\xE2\x82\xAC";         // three bytes
    const std::string emoji = "\xF0\x9F\x98\x80";    // four bytes
    const Case cases[] = {
        {"ASCII longer than the limit", "abcdefgh", 5, "abcde"},
        {"ASCII exactly at the limit", "abcde", 5, "abcde"},
        {"shorter than the limit", "ab", 5, "ab"},
        {"empty", "", 5, ""},
        {"two-byte character straddling the limit", "abcd\xC3\xA9", 5, "abcd"},
        {"two-byte character ending at the limit", "abc\xC3\xA9z", 5, "abc\xC3\xA9"},
        {"three-byte character, limit after its first byte", "ab" + euro + "z", 3, "ab"},
        {"three-byte character, limit after its second byte", "ab" + euro + "z", 4, "ab"},
        {"three-byte character ending at the limit", "ab" + euro + "z", 5, "ab" + euro},
        {"four-byte character, limit after its third byte", "a" + emoji + "z", 4, "a"},
        {"four-byte character ending at the limit", "a" + emoji + "z", 5, "a" + emoji},
        {"only multi-byte characters", euro + euro + euro, 7, euro + euro},
        {"a limit smaller than the first character", emoji, 3, ""},
    };
    for (const auto& c : cases) {
        const auto cut = limitUtf8Length(c.text, c.limit);
        EXPECT_EQ(cut, c.expected) << c.what;
        EXPECT_TRUE(platform::isValidUtf8(cut)) << c.what;
    }
}

// Page text need not be UTF-8: what is kept is well-formed and still within the limit,
// even where replacement characters take more room than the bytes they replace.
TEST(AttributeValueLimitTest, IllFormedTextComesOutWellFormedAndWithinTheLimit) {
    const std::string cases[] = {
        std::string(10, '\xFF'),
        "ab" + std::string(8, '\x80'),
        "abc\xE2\x82",  // a character cut short by the sender
        std::string(6, 'a') + "\xF0\x9F" + std::string(6, 'b'),
    };
    for (const auto& text : cases) {
        const auto cut = limitUtf8Length(text, 8);
        EXPECT_LE(cut.size(), 8u) << text;
        EXPECT_TRUE(platform::isValidUtf8(cut)) << text;
    }
    EXPECT_EQ(limitUtf8Length("ab\xFF", 8), "ab\xEF\xBF\xBD");
}

// A page that sends megabytes leaves a span of a few KiB: attribute text and the status
// description are cut, other values are kept as they are.
TEST(AttributeValueLimitTest, ASpanKeepsAtMostTheLimitOfEachText) {
    auto processor = std::make_shared<InMemorySpanProcessor>();
    tracing::Span span("KioskBridge.Query", tracing::SpanKind::Internal, {"ombrix-candidate", "1"}, processor);
    const std::string huge = "[\"getAppInfo\",\"" + std::string(10 * 1024 * 1024, 'x') + "\"]";
    span.setAttribute("kiosk.query.payload", huge);
    span.setAttribute("kiosk.query.response", std::string(5000, 'a') + "\xC3\xA9");
    span.setAttribute("kiosk.query.type", "getAppInfo");
    span.setAttribute("kiosk.query.body_count", std::int64_t{1});
    span.setStatus(tracing::StatusCode::Error, std::string(tracing::maxAttributeValueBytes - 1, 'e') + "\xC3\xA9");
    span.end();

    const auto spans = processor->spans();
    ASSERT_EQ(spans.size(), 1u);
    const auto& attributes = spans[0].attributes;
    EXPECT_EQ(tracing::findAttribute(attributes, "kiosk.query.payload")->asString(),
              huge.substr(0, tracing::maxAttributeValueBytes));
    EXPECT_EQ(tracing::findAttribute(attributes, "kiosk.query.response")->asString(),
              std::string(tracing::maxAttributeValueBytes, 'a'));
    EXPECT_EQ(tracing::findAttribute(attributes, "kiosk.query.type")->asString(), "getAppInfo");
    EXPECT_EQ(tracing::findAttribute(attributes, "kiosk.query.body_count")->asInt(), 1);
    // The two-byte letter would end one byte past the limit, so it is left out whole.
    EXPECT_EQ(spans[0].statusDescription, std::string(tracing::maxAttributeValueBytes - 1, 'e'));
}

// However a long text reaches a span, the span keeps it in a buffer no larger than the
// limit: a cut text is copied only as far as it is kept, and a short text in a large
// buffer is not kept in that buffer. Otherwise every waiting span holds the whole text.
TEST(AttributeValueLimitTest, ASpanHoldsNoTextBufferLargerThanTheLimit) {
    const std::string huge(10 * 1024 * 1024, 'x');
    const std::string illFormed = "a\xFF" + std::string(8000, 'b');
    auto roomy = [](std::size_t length) {
        std::string text;
        text.reserve(1024 * 1024);
        text.assign(length, 'r');
        return text;
    };
    struct Case {
        const char* what;
        std::function<void(tracing::Span&)> set;
        std::size_t keptLength;
    };
    const Case cases[] = {
        {"a text the caller keeps", [&](tracing::Span& span) { span.setAttribute("t", huge); }, 4096},
        {"a text handed over", [&](tracing::Span& span) { span.setAttribute("t", std::string(huge)); }, 4096},
        {"a short text in a large buffer", [&](tracing::Span& span) { span.setAttribute("t", roomy(100)); }, 100},
        {"ill-formed text", [&](tracing::Span& span) { span.setAttribute("t", illFormed); }, 4096},
        {"attributes set together", [&](tracing::Span& span) { span.setAttributes({{"t", huge}, {"n", 1}}); }, 4096},
        {"a text replaced by a longer one",
         [&](tracing::Span& span) {
             span.setAttribute("t", "short");
             span.setAttribute("t", huge);
         },
         4096},
        {"an error description", [&](tracing::Span& span) { span.setStatus(tracing::StatusCode::Error, huge); }, 4096},
        {"an error description in a large buffer",
         [&](tracing::Span& span) { span.setStatus(tracing::StatusCode::Error, roomy(10)); }, 10},
    };
    for (const auto& c : cases) {
        auto processor = std::make_shared<KeepingProcessor>();
        tracing::Span span("KioskBridge.Query", tracing::SpanKind::Internal, {"ombrix-candidate", "1"}, processor);
        c.set(span);
        span.end();
        ASSERT_TRUE(processor->ended.has_value()) << c.what;
        const auto& ended = *processor->ended;
        std::vector<const std::string*> texts{&ended.statusDescription};
        for (const auto& [key, value] : ended.attributes) {
            if (value.isString()) texts.push_back(&value.asString());
        }
        std::size_t longest = 0;
        for (const auto* text : texts) {
            EXPECT_LE(text->capacity(), tracing::maxAttributeValueBytes) << c.what;
            longest = std::max(longest, text->size());
        }
        EXPECT_EQ(longest, c.keptLength) << c.what;
    }
}

}  // namespace
