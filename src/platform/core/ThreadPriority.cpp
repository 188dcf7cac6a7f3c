#include "platform/core/ThreadPriority.h"

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

void lowerCurrentThreadPriority() {
    // On Linux a thread's nice value is its own: PRIO_PROCESS with the thread's id.
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0) return;
    ::setpriority(PRIO_PROCESS, thread, std::min(current + 10, 19));
}

}  // namespace platform
