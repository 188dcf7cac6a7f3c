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
    // Written into the application's own domain, in this order; they persist and are
    // never restored. The web view backend reads them when it makes a web view.
    auto& defaults = platform::UserDefaults::standard();
    for (const char* key : textInputDefaultsKeys()) defaults.setBool(key, false);
}
