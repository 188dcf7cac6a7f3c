#pragma once

#include "platform/core/UrlSchemeTask.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

namespace platform::webkit {

// One request of a custom scheme as a UrlSchemeTask. The response is collected and
// handed to WebKit whole at didFinish; a failure finishes the request with a GError of
// the error's domain and code. A task dropped without an outcome is finished with the
// cancellation error, so WebKit never waits for it forever.
class WebKitSchemeTask final : public UrlSchemeTask {
public:
    explicit WebKitSchemeTask(WebKitURISchemeRequest* request);
    ~WebKitSchemeTask() override;
    WebKitSchemeTask(const WebKitSchemeTask&) = delete;
    WebKitSchemeTask& operator=(const WebKitSchemeTask&) = delete;

    std::optional<Url> requestUrl() const override;
    void didReceiveResponse(const HttpResponse& response) override;
    void didReceiveData(const std::string& data) override;
    void didFinish() override;
    void didFailWithError(const Error& error) override;

private:
    void fail(const Error& error);

    WebKitURISchemeRequest* request_;
    bool finished_ = false;
    std::optional<HttpResponse> response_;
    std::string body_;
};

// Serves every request of the scheme in the web context with the handler. WebKitGTK
// never tells a handler that a request was stopped, so stopURLSchemeTask is not called.
void registerUrlScheme(WebKitWebContext* context, const std::string& scheme, std::shared_ptr<UrlSchemeHandler> handler);

}  // namespace platform::webkit
