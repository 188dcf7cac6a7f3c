#include "platform/webkit/WebKitPageUrl.h"

#include <gtest/gtest.h>

namespace {

using platform::webkit::parsePageUrl;

// A percent sign that starts no escape is kept by the web view as written; the page
// still has its scheme, host and port, so its origin can be pinned and compared.
TEST(WebKitPageUrlTest, APercentSignThatStartsNoEscapeLeavesThePageItsParts) {
    struct Case {
        const char* text;
        const char* host;
        std::optional<std::int64_t> port;
        const char* path;
    };
    const Case cases[] = {
        {"https://exam.example.org/exam?done=50%", "exam.example.org", std::nullopt, "/exam"},
        {"https://exam.example.org:8443/exam#progress=50%", "exam.example.org", 8443, "/exam"},
        {"https://exam.example.org/exam?q=%zz&r=%4", "exam.example.org", std::nullopt, "/exam"},
        {"https://exam.example.org/100%/x", "exam.example.org", std::nullopt, "/100%/x"},
        {"https://exam.example.org/a%20b?q=%41", "exam.example.org", std::nullopt, "/a b"},
    };
    for (const auto& c : cases) {
        auto url = parsePageUrl(c.text);
        ASSERT_TRUE(url.has_value()) << c.text;
        EXPECT_EQ(url->scheme(), "https") << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->port(), c.port) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
    }
    EXPECT_FALSE(parsePageUrl("not a url").has_value());
    EXPECT_FALSE(parsePageUrl("").has_value());
}

}  // namespace
