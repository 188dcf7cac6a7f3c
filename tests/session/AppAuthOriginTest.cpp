/*
 * Checks how AppAuthSchemeHandler::Origin reduces a parsed URL to a scheme, a lowercased host and
 * an optional explicit port, and when two origins compare equal. originOf parses the text and
 * hands the result to Origin::init; the table pairs each URL with the origin it must give or with
 * none.
 */
#include "session/AppAuthSchemeHandler.h"

#include <gtest/gtest.h>

namespace {

using Origin = AppAuthSchemeHandler::Origin;

// Reports a URL that fails to parse but still passes the empty optional on, so Origin::init
// decides the result.
std::optional<Origin> originOf(const char* text) {
    auto url = platform::Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return Origin::init(url);
}

TEST(AppAuthOriginTest, TheOriginOfAUrl) {
    struct Case {
        const char* url;
        std::optional<Origin> origin;
    };
    // Uppercase letters in scheme and host come out lowercased, and a written port is kept even
    // when it is the scheme's usual one. A file URL, a custom scheme wrapping an https URL, a URL
    // with no host, ftp and about:blank all give no origin.
    const Case cases[] = {
        {"https://exam.example.org/screenshot/1.png", Origin{"https", "exam.example.org", std::nullopt}},
        {"HTTPS://EXAM.Example.ORG/Other/Path?q=1", Origin{"https", "exam.example.org", std::nullopt}},
        {"http://127.0.0.1:8080/", Origin{"http", "127.0.0.1", 8080}},
        {"https://exam.example.org:443/", Origin{"https", "exam.example.org", 443}},
        {"http://[::1]:80/x", Origin{"http", "::1", 80}},
        {"file:///Contents/Resources/landing-page.html", std::nullopt},
        {"ombrix-res:https://exam.example.org/screenshot/1.png", std::nullopt},
        {"http:/no-host", std::nullopt},
        {"ftp://exam.example.org/file", std::nullopt},
        {"about:blank", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(originOf(c.url), c.origin) << c.url;
    EXPECT_EQ(Origin::init(std::nullopt), std::nullopt);
}

TEST(AppAuthOriginTest, OriginsAreEqualOnlyWhenSchemeHostAndPortAllAre) {
    EXPECT_EQ(originOf("HTTPS://EXAM.example.org/a"), originOf("https://exam.example.org/b"));
    // A written default port counts as a different origin from no port, as the 443 case in the
    // table implies.
    EXPECT_NE(originOf("https://exam.example.org:443/"), originOf("https://exam.example.org/"));
    EXPECT_NE(originOf("http://exam.example.org/"), originOf("https://exam.example.org/"));
    EXPECT_NE(originOf("https://exam.example.org:8443/"), originOf("https://exam.example.org:443/"));
    // A host that only begins with the other host's text is a different origin.
    EXPECT_NE(originOf("https://exam.example.org/"), originOf("https://exam.example.org.evil/"));
}

}  // namespace
