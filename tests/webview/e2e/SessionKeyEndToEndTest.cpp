#include "WebViewHarness.h"

#include "app/OmbrixCandidate.h"

namespace {

using SessionKeyEndToEndTest = WebViewHarness;

// An exam page that does what the exam service's page does with the key: it asks for
// the public key, encrypts the session secret for it with WebCrypto (RSA-OAEP, SHA-256)
// and posts it with the token. It records every secret the application hands back.
constexpr const char* examPage = R"(<!DOCTYPE html><title>exam</title><script>
    window.received = [];
    const original = window.__ombrixSetAppAuthSecret;
    window.__ombrixSetAppAuthSecret = (secret) => { window.received.push(secret); original(secret); };
    const post = (message) => window.webkit.messageHandlers.kioskBridge.postMessage(JSON.stringify(message));
    window.startSession = async (secret, token) => {
      const keyText = JSON.parse(await post(['getEncryptionKey']));
      const spki = Uint8Array.from(atob(keyText), (c) => c.charCodeAt(0));
      const key = await crypto.subtle.importKey('spki', spki, { name: 'RSA-OAEP', hash: 'SHA-256' }, false, ['encrypt']);
      const ciphertext = new Uint8Array(
          await crypto.subtle.encrypt({ name: 'RSA-OAEP' }, key, new TextEncoder().encode(secret)));
      await post(['SessionChanged', btoa(String.fromCharCode(...ciphertext)), token]);
      return { keyBytes: spki.length, ciphertextBytes: ciphertext.length };
    };
    </script>)";

TEST_F(SessionKeyEndToEndTest, APageEncryptsTheSecretWithWebCryptoAndReceivesItBack) {
    ScopedTracing tracing;
    AppDelegate delegate;
    ASSERT_TRUE(delegate.encryptionKeyManager());
    OmbrixCandidate::registerSessionHandlers(bridge, delegate);
    server.page("/exam.html", examPage);
    open();
    load(server.url("/exam.html"));

    const std::string secret = "s\xC3\xA9" "cret \xE2\x9C\x93 42";
    const auto sizes = evaluate("return await startSession(" + JsonValue(secret).encode().value() + ", 'token-1')");
    EXPECT_EQ(JsonValue::parse(sizes), JsonValue::object({{"keyBytes", 294}, {"ciphertextBytes", 256}}));

    ASSERT_TRUE(waitFor([&] { return evaluate("return window.received.length") == "1"; }));
    EXPECT_EQ(JsonValue::parse(evaluate("return window.received[0]")), JsonValue(secret));
    const auto context = bridge->appAuthContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->secret, secret);
    EXPECT_EQ(context->token, "token-1");

    const auto spans = tracing.processor().spansNamed("SessionChanged");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].status, tracing::StatusCode::Ok);
}

// A page that sends "SessionChanged" and leaves at once, after 0 to 50 ms, for a page of
// another origin of the same site (another port) or of another site: the credentials are
// pinned to the page that sent them, and neither the secret nor a context ever reaches
// the next document, however the message, the delivery and the commit interleave.
TEST_F(SessionKeyEndToEndTest, ThePageThatLeavesRightAfterSessionChangedTakesThePinWithIt) {
    ScopedTracing tracing;
    AppDelegate delegate;
    ASSERT_TRUE(delegate.encryptionKeyManager());
    OmbrixCandidate::registerSessionHandlers(bridge, delegate);
    server.page("/exam.html", R"(<!DOCTYPE html><title>exam</title><script>
        const post = (message) => window.webkit.messageHandlers.kioskBridge.postMessage(JSON.stringify(message));
        window.encrypt = async (secret) => {
          const spki = Uint8Array.from(atob(JSON.parse(await post(['getEncryptionKey']))), (c) => c.charCodeAt(0));
          const key = await crypto.subtle.importKey('spki', spki, { name: 'RSA-OAEP', hash: 'SHA-256' }, false, ['encrypt']);
          const bytes = new Uint8Array(await crypto.subtle.encrypt({ name: 'RSA-OAEP' }, key, new TextEncoder().encode(secret)));
          return btoa(String.fromCharCode(...bytes));
        };
        // A negative delay leaves first and sends while the next page loads.
        window.sendAndLeave = (ciphertext, token, next, delay) => {
          if (delay < 0) location.href = next;
          post(['SessionChanged', ciphertext, token]);
          if (delay === 0) location.href = next;
          else if (delay > 0) setTimeout(() => { location.href = next; }, delay);
        };
        </script>)");
    server.page("/next.html", "<!DOCTYPE html><title>next</title>");
    const std::string sameSite = server.url("/next.html", 1);
    std::string crossSite = sameSite;
    crossSite.replace(crossSite.find("127.0.0.1"), 9, "localhost");
    const auto examOrigin = AppAuthSchemeHandler::Origin::init(platform::Url::parse(server.origin(0)));
    open();

    int sessions = 0;
    for (const int delay : {-1, 0, 1, 2, 5, 10, 20, 50}) {
        for (const std::string& next : {sameSite, crossSite}) {
            SCOPED_TRACE(next + " after " + std::to_string(delay) + " ms");
            load(server.url("/exam.html"));
            const std::string ciphertext = JsonValue::parse(evaluate("return await encrypt('the-secret')")).asString();
            ++sessions;
            evaluate("sendAndLeave(" + JsonValue(ciphertext).encode().value() + ", 'token-" + std::to_string(sessions) +
                     "', " + JsonValue(next).encode().value() + ", " + std::to_string(delay) + ")");
            ASSERT_TRUE(waitFor([&] {
                return tracing.processor().spansNamed("SessionChanged").size() == static_cast<std::size_t>(sessions) &&
                       lastFinishedUri() == next && !webkit_web_view_is_loading(webView());
            }));
            // Long enough for a delivery decided before the commit to land.
            settle(std::chrono::milliseconds(100));
            EXPECT_EQ(evaluate("return window.ombrixAppAuth.hasSecret()"), "false");
            EXPECT_EQ(bridge->pinnedAppAuthOrigin(), examOrigin);
            EXPECT_FALSE(bridge->appAuthContext().has_value());
        }
    }
}

}  // namespace
