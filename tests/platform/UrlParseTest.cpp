/*
 * Tests how platform::Url::parse and parseReference split text into scheme, host, port and path.
 * expectParts checks one parsed URL against a row: absoluteString must give back the exact text,
 * scheme and host keep their case, and only the path is percent-decoded with dot segments
 * resolved. parse accepts only absolute URLs, while parseReference also takes relative references,
 * which have an empty scheme. Both reject bad escapes, raw spaces, raw non-ASCII, control
 * characters and out-of-range ports.
 */
#include "platform/core/Url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Host and port are nullopt where the text has none, which differs from an empty host or from port
// 0.
struct Expected {
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    std::string path;
};

// The URL keeps its text as written and has the expected parts.
void expectParts(const std::optional<platform::Url>& url, const std::string& text, const Expected& expected) {
    // An ASSERT inside a helper returns only from the helper, which still keeps the dereferences
    // below from reaching an empty optional.
    ASSERT_TRUE(url.has_value()) << text;
    EXPECT_EQ(url->absoluteString(), text);
    EXPECT_EQ(url->scheme(), expected.scheme) << text;
    EXPECT_EQ(url->host(), expected.host) << text;
    EXPECT_EQ(url->port(), expected.port) << text;
    EXPECT_EQ(url->path(), expected.path) << text;
}

TEST(UrlParseTest, PartsAreTakenAsWrittenExceptTheDecodedPath) {
    struct Case {
        const char* text;
        Expected expected;
    };
    const Case cases[] = {
        {"https://exam.example.org/screenshot/1.png", {"https", "exam.example.org", std::nullopt, "/screenshot/1.png"}},
        {"HTTPS://Exam.Example.ORG/A", {"HTTPS", "Exam.Example.ORG", std::nullopt, "/A"}},
        {"https://Host:443/x", {"https", "Host", 443, "/x"}},
        {"http://h:80/", {"http", "h", 80, "/"}},
        {"http://h:0/", {"http", "h", 0, "/"}},
        {"http://h:/x", {"http", "h", std::nullopt, "/x"}},
        {"http://h", {"http", "h", std::nullopt, ""}},
        {"http://[::1]:8080/p", {"http", "::1", 8080, "/p"}},
        {"http://user:pw@h/x", {"http", "h", std::nullopt, "/x"}},
        {"http://h/a%2Fb%20c", {"http", "h", std::nullopt, "/a/b c"}},
        {"http://h/screenshot/../admin", {"http", "h", std::nullopt, "/admin"}},
        {"http://h/screenshot/%2e%2e/admin", {"http", "h", std::nullopt, "/admin"}},
        {"http://h/x?q=%00#f%C3", {"http", "h", std::nullopt, "/x"}},
        {"ombrix-res:https://host/x", {"ombrix-res", std::nullopt, std::nullopt, "https://host/x"}},
        {"file:///tmp/landing-page.html", {"file", std::nullopt, std::nullopt, "/tmp/landing-page.html"}},
        {"http:/x", {"http", std::nullopt, std::nullopt, "/x"}},
        {"about:blank", {"about", std::nullopt, std::nullopt, "blank"}},
    };
    for (const auto& c : cases) expectParts(platform::Url::parse(c.text), c.text, c.expected);
}

TEST(UrlParseTest, RelativeAndMalformedTextDoesNotParse) {
    // Each text is refused by parse: relative forms, a raw space, raw non-ASCII, a trailing
    // newline, an invalid escape in the path or the query, an escaped NUL in the path, a port
    // above 65535 or with non-digits, and a scheme that starts with a digit.
    const char* cases[] = {
        "",
        "/screenshot/1.png",
        "screenshot/1.png",
        "//host/x",
        "http://h/a b",
        "http://h/\xC3\xA4",
        "http://h/x\n",
        "http://h/%zz",
        "http://h/x?q=%zz",
        "http://h/%00",
        "http://h:99999/x",
        "http://h:12ab/x",
        "1http://h/",
    };
    for (const char* text : cases) EXPECT_FALSE(platform::Url::parse(text).has_value()) << text;
}

// Relative references are what a person may type for a URL; parse still refuses them.
TEST(UrlParseTest, ReferencesAreAbsoluteUrlsOrRelativeOnes) {
    struct Case {
        const char* text;
        Expected expected;
    };
    // Rows with an empty scheme are relative references; "//host:81/x?q#f" has an authority but
    // still no scheme, and its query and fragment stay out of path().
    const Case cases[] = {
        {"https://Host:8443/x", {"https", "Host", 8443, "/x"}},
        {"exams.example.org", {"", std::nullopt, std::nullopt, "exams.example.org"}},
        {"exams.example.org/a%20b", {"", std::nullopt, std::nullopt, "exams.example.org/a b"}},
        {"/screenshot/1.png", {"", std::nullopt, std::nullopt, "/screenshot/1.png"}},
        {"//host:81/x?q#f", {"", "host", 81, "/x"}},
        {"a/b:c", {"", std::nullopt, std::nullopt, "a/b:c"}},
        {"?q", {"", std::nullopt, std::nullopt, ""}},
        // A word before a colon is a scheme, as RFC 3986 reads it.
        {"localhost:8080", {"localhost", std::nullopt, std::nullopt, "8080"}},
    };
    for (const auto& c : cases) {
        expectParts(platform::Url::parseReference(c.text), c.text, c.expected);
        // Every relative row must still fail parse, which keeps parse limited to absolute URLs.
        if (c.expected.scheme.empty()) {
            EXPECT_FALSE(platform::Url::parse(c.text).has_value()) << c.text;
        }
    }
    for (const char* text : {"", "a b", "exams.example.org/%zz", "a%00", "127.0.0.1:8080", "1http://h/",
                             "http://h:99999/x", "\xC3\xA4"}) {
        EXPECT_FALSE(platform::Url::parseReference(text).has_value()) << text;
    }
}

}  // namespace
