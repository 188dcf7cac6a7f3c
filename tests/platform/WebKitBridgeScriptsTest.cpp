#include "platform/webkit/WebKitBridgeScripts.h"

#include <gtest/gtest.h>

namespace {

using platform::webkit::readForwardedMessage;

// The forwarder's one string carries the sender's origin and the page's body; anything
// that does not spell exactly that form carries neither, so it gets the empty reply and
// never a wrong sender.
TEST(WebKitBridgeScriptsTest, TheForwardedStringYieldsTheOriginAndTheBodyOnlyWhenWellFormed) {
    struct Case {
        const char* name;
        std::string posted;
        std::optional<std::string> origin;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {"text body", R"(26:https://exam.example.org:8s["getAppInfo"])", "https://exam.example.org:8", R"(["getAppInfo"])"},
        {"body with colons and digits", "4:nulls12:34:s", "null", "12:34:s"},
        {"empty text body", "7:file://s", "file://", ""},
        {"body that is not text", "19:https://example.orgj", "https://example.org", std::nullopt},
        {"non-ASCII body", "4:nulls[\"\xC3\xA4\"]", "null", "[\"\xC3\xA4\"]"},
        {"nothing after the origin", "4:null", std::nullopt, std::nullopt},
        {"origin longer than the string", "40:https://example.orgs[]", std::nullopt, std::nullopt},
        {"unknown kind", "4:nullx[]", std::nullopt, std::nullopt},
        {"more after a body that is not text", "4:nullj[]", std::nullopt, std::nullopt},
        {"no length", ":nulls[]", std::nullopt, std::nullopt},
        {"no colon", "4nulls[]", std::nullopt, std::nullopt},
        {"negative length", "-4:nulls[]", std::nullopt, std::nullopt},
        {"length that overflows", "99999999999999999999999:nulls[]", std::nullopt, std::nullopt},
        // Counted in UTF-16 units by the page: a non-ASCII origin would split in the wrong place.
        {"non-ASCII origin", "14:https://\xC3\xA4.exs[]", std::nullopt, std::nullopt},
        {"empty string", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto message = readForwardedMessage(c.posted);
        EXPECT_EQ(message.senderOrigin, c.origin) << c.name;
        EXPECT_EQ(message.body, c.body) << c.name;
    }
}

}  // namespace
