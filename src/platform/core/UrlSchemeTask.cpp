/*
 * By default a scheme task's body is read to its end on the main thread. collect drains what is
 * there in 64 KiB chunks into one shared string. When the body has nothing more yet, it waits for
 * the body to become readable and resumes on the main loop. The task is held only weakly, so a
 * body still waiting does not keep a dropped task alive.
 */
#include "platform/core/UrlSchemeTask.h"

#include "platform/core/EventLoop.h"

namespace platform {

namespace {

// Reads what has arrived, then waits for more on the main thread.
void collect(const std::weak_ptr<UrlSchemeTask>& weakTask, const std::shared_ptr<ResponseBody>& body,
             const std::shared_ptr<std::string>& collected) {
    auto task = weakTask.lock();
    // A task already destroyed means no one is left to deliver to, so collection stops here.
    if (!task) return;
    for (;;) {
        char buffer[64 * 1024];
        const ResponseBody::Read read = body->read(buffer, sizeof buffer);
        switch (read.kind) {
        case ResponseBody::Read::Kind::Bytes:
            collected->append(buffer, read.size);
            continue;
        case ResponseBody::Read::Kind::End:
            task->didReceiveData(*collected);
            task->didFinish();
            return;
        case ResponseBody::Read::Kind::Failed:
            task->didFailWithError(*read.error);
            return;
        case ResponseBody::Read::Kind::Cancelled:
            // Whoever cancelled it wants nothing more to reach the task.
            return;
        case ResponseBody::Read::Kind::Pending:
            // The body and the collected bytes are captured by shared pointer, so they outlive
            // each wait.
            body->whenReadable([weakTask, body, collected] {
                // The next round is posted to the main loop, because calls on the task belong on
                // the main thread.
                runOnMain([weakTask, body, collected] { collect(weakTask, body, collected); });
            });
            return;
        }
    }
}

}  // namespace

void UrlSchemeTask::didReceiveBody(std::shared_ptr<ResponseBody> body) {
    collect(weak_from_this(), body, std::make_shared<std::string>());
}

}  // namespace platform
