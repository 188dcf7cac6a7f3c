#pragma once

#include "platform/core/Error.h"
#include "platform/core/HttpClient.h"
#include "platform/core/Url.h"

#include <memory>
#include <optional>
#include <string>

namespace platform {

// One request of a custom URL scheme, as the web view hands it over. Its identity is
// the object itself. Calls are made on the main thread. An outcome is a response, then
// either data and a finish, or the body as it arrives (which ends the task by itself);
// or one failure.
class UrlSchemeTask : public std::enable_shared_from_this<UrlSchemeTask> {
public:
    virtual ~UrlSchemeTask() = default;
    // The URL of the request (absent when the request has none).
    virtual std::optional<Url> requestUrl() const = 0;
    virtual void didReceiveResponse(const HttpResponse& response) = 0;  // status and headers
    virtual void didReceiveData(const std::string& data) = 0;
    virtual void didFinish() = 0;
    virtual void didFailWithError(const Error& error) = 0;
    // The whole body after the response, as it arrives; no finish follows. By default
    // it is read to its end on the main thread and handed over as one didReceiveData
    // and didFinish, or didFailWithError when it breaks off; nothing once the body is
    // cancelled. A task that goes first cancels the body.
    virtual void didReceiveBody(std::shared_ptr<ResponseBody> body);
};

// What the web view calls for a registered scheme, on the main thread.
class UrlSchemeHandler {
public:
    virtual ~UrlSchemeHandler() = default;
    virtual void startURLSchemeTask(const std::shared_ptr<UrlSchemeTask>& task) = 0;
    virtual void stopURLSchemeTask(const std::shared_ptr<UrlSchemeTask>& task) = 0;
};

}  // namespace platform
