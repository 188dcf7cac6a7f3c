#pragma once

namespace platform {

// Lowers the calling thread's scheduling priority (its nice value by 10) for long work
// that may run beside more urgent work, such as the start. One way only: an ordinary
// user cannot raise it again. Failure leaves the priority as it was.
void lowerCurrentThreadPriority();

}  // namespace platform
