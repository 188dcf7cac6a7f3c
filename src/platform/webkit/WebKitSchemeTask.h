#pragma once

#include "platform/core/UrlSchemeTask.h"

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::webkit {

// One request of a custom scheme as a UrlSchemeTask. WebKit gets the response with a
// stream of its body: at didReceiveBody at once, the body read as it arrives (cancelled
// when WebKit gives up on the request); after didReceiveData at didFinish, the data
// collected. A failure finishes the request with a GError of the error's domain and code,
// and so does a body that breaks off. A task dropped without an outcome is finished with
// the cancellation error, so WebKit never waits for it forever.
//
// WebKitGTK has no stop call for scheme requests, but it lets go of a request it no
// longer wants (the page navigated away, the image was removed). So the task holds its
// request without keeping it alive, and the request's end before the task finished is
// the stop: the task then runs whenStopped, once, on a later main-loop turn, and every
// later call to it does nothing.
class WebKitSchemeTask final : public UrlSchemeTask {
public:
    explicit WebKitSchemeTask(WebKitURISchemeRequest* request);
    ~WebKitSchemeTask() override;
    WebKitSchemeTask(const WebKitSchemeTask&) = delete;
    WebKitSchemeTask& operator=(const WebKitSchemeTask&) = delete;

    void setWhenStopped(std::function<void()> whenStopped);

    std::optional<Url> requestUrl() const override;
    void didReceiveResponse(const HttpResponse& response) override;
    void didReceiveData(const std::string& data) override;
    void didFinish() override;
    void didFailWithError(const Error& error) override;
    void didReceiveBody(std::shared_ptr<ResponseBody> body) override;

    struct Link;

private:
    void fail(const Error& error);
    void respond(std::shared_ptr<ResponseBody> body, gint64 length);

    std::string uri_;
    std::shared_ptr<Link> link_;
    std::optional<HttpResponse> response_;
    std::string body_;
};

// Serves every request of the scheme in the web context with the handler. A request
// that WebKit lets go of before its task finished is stopped (stopURLSchemeTask).
void registerUrlScheme(WebKitWebContext* context, const std::string& scheme, std::shared_ptr<UrlSchemeHandler> handler);

}  // namespace platform::webkit
