#pragma once

#include "platform/core/InputEvents.h"

#include <gdk/gdk.h>

namespace platform::webkit {

// GDK's modifier state as the Mac-valued flags of platform/core/InputEvents.h:
// Ctrl is Command, Alt is Option, Super is Control; Num Lock is dropped.
ModifierFlags modifierFlags(guint state);
// A key press: its modifiers (with the keypad and function-key flags) and the text the
// key produced, absent for keys that produce none.
KeyEvent keyEvent(const GdkEventKey& event);
MouseEvent mouseEvent(const GdkEventButton& event);

}  // namespace platform::webkit
