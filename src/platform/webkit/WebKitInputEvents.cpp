/*
 * Converts GDK key and button events into the core input events, mapping GDK modifier masks to
 * Mac-style flags. A key press also gets keypad and function flags and the UTF-8 text its keyval
 * produces.
 */
#include "platform/webkit/WebKitInputEvents.h"

#include <gdk/gdkkeysyms.h>

namespace platform::webkit {

namespace {

bool isKeypadKey(guint keyval) {
    // The KP_Space to KP_9 range of keysyms covers the keypad keys; KP_Equal lies outside it and
    // is added separately.
    return (keyval >= GDK_KEY_KP_Space && keyval <= GDK_KEY_KP_9) || keyval == GDK_KEY_KP_Equal;
}

bool isFunctionKey(guint keyval) {
    // The Home to Begin range covers the navigation keys, such as the arrows, Page Up, Page Down
    // and End.
    return (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F35) || (keyval >= GDK_KEY_Home && keyval <= GDK_KEY_Begin) ||
           keyval == GDK_KEY_Insert || keyval == GDK_KEY_Delete || keyval == GDK_KEY_Help;
}

}  // namespace

ModifierFlags modifierFlags(guint state) {
    ModifierFlags flags = 0;
    if (state & GDK_CONTROL_MASK) flags |= ModifierFlag::command;
    if (state & GDK_SHIFT_MASK) flags |= ModifierFlag::shift;
    if (state & GDK_MOD1_MASK) flags |= ModifierFlag::option;
    // Both Super and Mod4 become control, since either may carry the Super key.
    if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) flags |= ModifierFlag::control;
    if (state & GDK_LOCK_MASK) flags |= ModifierFlag::capsLock;
    // Meta and Hyper are names GDK gives to the real modifiers above; Mod3 and Mod5
    // (often AltGr) have no Mac counterpart.
    if (state & (GDK_MOD3_MASK | GDK_MOD5_MASK)) flags |= ModifierFlag::other;
    return flags;
}

KeyEvent keyEvent(const GdkEventKey& event) {
    KeyEvent key{modifierFlags(event.state), std::nullopt};
    if (isKeypadKey(event.keyval)) key.modifierFlags |= ModifierFlag::numericPad;
    if (isFunctionKey(event.keyval)) key.modifierFlags |= ModifierFlag::function;
    // gdk_keyval_to_unicode gives 0 for keys with no character, which leaves characters empty.
    if (const gunichar character = gdk_keyval_to_unicode(event.keyval); character != 0) {
        // UTF-8 needs at most six bytes; the returned length is used, so no terminator is needed.
        char text[8] = {};
        const gint length = g_unichar_to_utf8(character, text);
        key.characters = std::string(text, static_cast<std::size_t>(length));
    }
    return key;
}

MouseEvent mouseEvent(const GdkEventButton& event) { return MouseEvent{modifierFlags(event.state)}; }

}  // namespace platform::webkit
