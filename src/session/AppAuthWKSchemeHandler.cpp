#include "session/AppAuthWKSchemeHandler.h"

#include "platform/core/EventLoop.h"
#include "platform/core/UrlError.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace {
// A scheme task is known by the object itself, not by its URL.
using Identity = const platform::UrlSchemeTask*;
using Outcome = platform::Result<AppAuthSchemeHandler::FetchResult>;
}  // namespace

// What the handler and all of its work share. The lock guards only the two
// tables and is never held while the provider, a task, the fetch or a cancel is called.
struct AppAuthWKSchemeHandler::Shared : std::enable_shared_from_this<Shared> {
    explicit Shared(ContextProvider provider) : context(std::move(provider)) {}

    const ContextProvider context;
    std::mutex lock;
    // The cancellation of the work of each live task whose work has been stored.
    std::unordered_map<Identity, platform::CancellationToken> tasks;
    // Tasks started and neither stopped nor finished.
    std::unordered_set<Identity> activeTasks;
    // The bodies handed to finished tasks, while they may still be arriving: a stop then
    // cancels the body, and with it the HTTP request.
    std::unordered_map<Identity, std::weak_ptr<platform::ResponseBody>> bodies;
    std::atomic<std::size_t> running{0};

    void handle(const std::shared_ptr<platform::UrlSchemeTask>& task, Identity identity,
                const platform::CancellationToken& work) {
        // Stopped before it began: nobody waits for an outcome.
        if (work.isCancelled()) return end();
        const auto url = task->requestUrl();
        if (!url) return deliver(task, identity, platform::makeUrlError(platform::NSURLErrorBadURL));
        const auto credentials = context();
        if (!credentials) {
            return deliver(task, identity, platform::makeUrlError(platform::NSURLErrorUserAuthenticationRequired));
        }
        AppAuthSchemeHandler::fetch(*url, *credentials, work,
                                    [self = shared_from_this(), task, identity](Outcome outcome) mutable {
                                        platform::runOnMain([self, task, identity, outcome = std::move(outcome)]() mutable {
                                            self->deliver(task, identity, std::move(outcome));
                                        });
                                    });
    }

    void deliver(const std::shared_ptr<platform::UrlSchemeTask>& task, Identity identity, Outcome outcome) {
        bool owned = false;
        {
            std::lock_guard guard(lock);
            const bool wasActive = activeTasks.erase(identity) > 0;
            const bool hadWork = tasks.erase(identity) > 0;
            owned = wasActive || hadWork;
            if (owned && outcome.ok()) {
                std::erase_if(bodies, [](const auto& entry) { return entry.second.expired(); });
                bodies.insert_or_assign(identity, outcome.value().body);
            }
        }
        end();
        // Stopped meanwhile: the outcome is dropped.
        if (!owned) return;
        if (outcome.ok()) {
            // The body goes on arriving after this; the task ends with it.
            task->didReceiveResponse(outcome.value().response);
            task->didReceiveBody(std::move(outcome.value().body));
        } else {
            task->didFailWithError(outcome.error());
        }
    }

    void end() { --running; }
};

AppAuthWKSchemeHandler::AppAuthWKSchemeHandler(ContextProvider context)
    : shared_(std::make_shared<Shared>(std::move(context))) {}

AppAuthWKSchemeHandler::~AppAuthWKSchemeHandler() = default;

void AppAuthWKSchemeHandler::startURLSchemeTask(const std::shared_ptr<platform::UrlSchemeTask>& task) {
    const Identity identity = task.get();
    {
        std::lock_guard guard(shared_->lock);
        shared_->activeTasks.insert(identity);
        shared_->bodies.erase(identity);  // of an earlier task at the same address
    }
    // The work holds the handler's state and the task until it ends.
    platform::CancellationToken work;
    ++shared_->running;
    platform::dispatchMain([shared = shared_, task, identity, work] { shared->handle(task, identity, work); });
    bool stillActive = false;
    {
        std::lock_guard guard(shared_->lock);
        stillActive = shared_->activeTasks.contains(identity);
        if (stillActive) shared_->tasks.insert_or_assign(identity, work);
    }
    if (!stillActive) work.cancel();
}

void AppAuthWKSchemeHandler::stopURLSchemeTask(const std::shared_ptr<platform::UrlSchemeTask>& task) {
    const Identity identity = task.get();
    std::optional<platform::CancellationToken> work;
    std::shared_ptr<platform::ResponseBody> body;
    {
        std::lock_guard guard(shared_->lock);
        shared_->activeTasks.erase(identity);
        if (auto found = shared_->tasks.find(identity); found != shared_->tasks.end()) {
            work = found->second;
            shared_->tasks.erase(found);
        }
        if (auto found = shared_->bodies.find(identity); found != shared_->bodies.end()) {
            body = found->second.lock();
            shared_->bodies.erase(found);
        }
    }
    // Nothing more goes to the task: a stopped task has no outcome, or no more of it.
    if (work) work->cancel();
    if (body) body->cancel();
}

std::size_t AppAuthWKSchemeHandler::runningWorkCount() const { return shared_->running.load(); }
