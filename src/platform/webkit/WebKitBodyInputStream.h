#pragma once

#include "platform/core/ResponseBody.h"

#include <gio/gio.h>

#include <memory>

namespace platform::webkit {

// A GInputStream that WebKit reads on the main thread while the body is still being
// written on another: a read that finds nothing waits for the body (never blocking the
// main loop) and completes in the main context of its caller. Reads pull the body: its
// writer fetches more only once what it wrote has been read. Cancelling a read, closing
// the stream before the end or letting go of it cancels the body, and with it the
// request behind it. A body that breaks off fails the read with the body's error
// (its domain and code).
GInputStream* makeBodyInputStream(std::shared_ptr<ResponseBody> body);

}  // namespace platform::webkit
