#pragma once

#include <gio/gio.h>

namespace platform {

// GLib's own users of the system bus (its network monitor's NetworkManager backend) share
// one connection that GLib makes with exit-on-close, so that the process would end with
// SIGTERM when the bus daemon goes away. This takes that connection with exit-on-close
// off and holds it for the rest of the process: while it is held GLib hands out no other,
// so none with exit-on-close can come later (GLib does not renew a closed one while it
// is held; the backends here use connections of their own and follow the bus).
//
// Blocking when the connection is not made yet: call it on a thread of its own, before
// GLib's network monitor is first made. Once held, later calls return at once; without a
// bus nothing is held and a later call tries again.
void holdSharedSystemBusWithoutExitOnClose(GCancellable* cancellable = nullptr);

}  // namespace platform
