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

}  // namespace
