#include "platform/webkit/WebKitConfiguration.h"

#include "platform/core/UserDefaults.h"
#include "platform/webkit/WebKitSchemeTask.h"

namespace platform::webkit {

WebKitConfiguration::~WebKitConfiguration() {
    if (context_) g_object_unref(context_);
}

void WebKitConfiguration::setURLSchemeHandler(std::shared_ptr<UrlSchemeHandler> handler, const std::string& scheme) {
    if (!handler) return;
    schemeHandlers_[scheme] = handler;
    if (context_) registerUrlScheme(context_, scheme, std::move(handler));
}

WebKitWebContext* WebKitConfiguration::webContext() {
    if (context_) return context_;
    if (nonPersistent_) {
        WebKitWebsiteDataManager* dataManager = webkit_website_data_manager_new_ephemeral();
        context_ = webkit_web_context_new_with_website_data_manager(dataManager);
        g_object_unref(dataManager);
    } else {
        context_ = webkit_web_context_new();
    }
    // What the text-input defaults ask of the web view: no spell checking unless wanted.
    const bool spellChecking = UserDefaults::standard().boolForKey("WebContinuousSpellCheckingEnabled").value_or(false);
    webkit_web_context_set_spell_checking_enabled(context_, spellChecking);
    for (const auto& [scheme, handler] : schemeHandlers_) registerUrlScheme(context_, scheme, handler);
    // Nothing is ever saved to disk: a download that starts anyway (a link with a
    // download attribute) is cancelled at once.
    g_signal_connect(context_, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);
    return context_;
}

}  // namespace platform::webkit
