#pragma once

#include "platform/core/Async.h"
#include "platform/core/UrlSchemeTask.h"
#include "session/AppAuthSchemeHandler.h"

#include <functional>
#include <memory>
#include <optional>

// The web view's handler for the "ombrix-res" scheme. For every scheme task it asks the
// context provider for the session's credentials, runs the signed fetch and hands the
// outcome to the task: the response as soon as its headers are in, then the body as it
// arrives; or one failure. A task that the web view stops receives nothing more, and its
// HTTP request is cancelled (once the body is handed over, the task's reader cancels it).
// Start and stop come on the main thread; so do the provider's calls and every call to a
// task.
class AppAuthWKSchemeHandler final : public platform::UrlSchemeHandler {
public:
    using ContextProvider = std::function<std::optional<AppAuthSchemeHandler::Context>()>;

    explicit AppAuthWKSchemeHandler(ContextProvider context);
    ~AppAuthWKSchemeHandler() override;

    void startURLSchemeTask(const std::shared_ptr<platform::UrlSchemeTask>& task) override;
    void stopURLSchemeTask(const std::shared_ptr<platform::UrlSchemeTask>& task) override;

    struct Shared;

private:
    // Work items started and not yet ended, stopped ones included until their
    // cancelled fetch has come back; for the tests' peer.
    std::size_t runningWorkCount() const;
    friend struct AppAuthWKSchemeHandlerTesting;

    std::shared_ptr<Shared> shared_;
};
