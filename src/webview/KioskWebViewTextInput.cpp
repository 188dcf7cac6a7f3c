#include "webview/KioskWebView.h"

#include "platform/core/UserDefaults.h"

const std::array<const char*, 13>& KioskWebView::textInputDefaultsKeys() {
    static constexpr std::array<const char*, 13> keys{
        "NSAutomaticCapitalizationEnabled",
        "NSAutomaticDashSubstitutionEnabled",
        "NSAutomaticPeriodSubstitutionEnabled",
        "NSAutomaticQuoteSubstitutionEnabled",
        "NSAutomaticSpellingCorrectionEnabled",
        "NSAutomaticTextCompletionEnabled",
        "NSAutomaticTextCorrectionEnabled",
        "WebAutomaticDashSubstitutionEnabled",
        "WebAutomaticQuoteSubstitutionEnabled",
        "WebAutomaticSpellingCorrectionEnabled",
        "WebAutomaticTextReplacementEnabled",
        "WebContinuousSpellCheckingEnabled",
        "WebGrammarCheckingEnabled",
    };
    return keys;
}

void KioskWebView::applyTextInputDefaults() {
    // Written into the application's own domain; they persist and are never restored.
    // The web view backend reads them when it makes a web view. One write for all
    // thirteen, none when they hold these values already: it runs on every start.
    auto values = nlohmann::json::object();
    for (const char* key : textInputDefaultsKeys()) values[key] = false;
    platform::UserDefaults::standard().setValues(values);
}
