/*
 * Checks how platform::webkit::keyEvent and mouseEvent turn a GDK state mask into platform
 * modifier flags and characters. Control becomes command, Super or raw Mod4 becomes control, Mod1
 * becomes option, Mod5 becomes other and Lock becomes capsLock; Num Lock and held mouse buttons
 * add nothing. Keypad keys add numericPad, function and arrow keys add function and carry no
 * characters, and non-ASCII keys give their UTF-8 text.
 */
#include "platform/webkit/WebKitInputEvents.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

namespace {

namespace Flag = platform::ModifierFlag;

TEST(WebKitInputEventsTest, LinuxModifiersMapOntoTheMacFlagsWithCtrlAsCommand) {
    struct Case {
        const char* what;
        guint keyval;
        guint state;
        platform::ModifierFlags flags;
        std::optional<std::string> characters;
    };
    // Each row gives a keyval and a state mask with the flags and characters expected;
    // std::nullopt means the key produces no text.
    const Case cases[] = {
        {"Ctrl-plus", GDK_KEY_plus, GDK_CONTROL_MASK, Flag::command, "+"},
        {"Ctrl-Shift-plus", GDK_KEY_plus, GDK_CONTROL_MASK | GDK_SHIFT_MASK, Flag::command | Flag::shift, "+"},
        {"Ctrl-Alt-plus", GDK_KEY_plus, GDK_CONTROL_MASK | GDK_MOD1_MASK, Flag::command | Flag::option, "+"},
        {"Ctrl-Super-plus", GDK_KEY_plus, GDK_CONTROL_MASK | GDK_SUPER_MASK, Flag::command | Flag::control, "+"},
        {"Super as the raw Mod4", GDK_KEY_r, GDK_MOD4_MASK, Flag::control, "r"},
        {"Num Lock is no modifier", GDK_KEY_0, GDK_CONTROL_MASK | GDK_MOD2_MASK, Flag::command, "0"},
        {"Caps Lock", GDK_KEY_R, GDK_CONTROL_MASK | GDK_LOCK_MASK, Flag::command | Flag::capsLock, "R"},
        {"keypad plus", GDK_KEY_KP_Add, GDK_CONTROL_MASK, Flag::command | Flag::numericPad, "+"},
        {"keypad minus", GDK_KEY_KP_Subtract, GDK_CONTROL_MASK, Flag::command | Flag::numericPad, "-"},
        {"AltGr (Mod5)", GDK_KEY_plus, GDK_CONTROL_MASK | GDK_MOD5_MASK, Flag::command | Flag::other, "+"},
        {"function key", GDK_KEY_F5, GDK_CONTROL_MASK, Flag::command | Flag::function, std::nullopt},
        {"arrow key", GDK_KEY_Left, 0, Flag::function, std::nullopt},
        {"mouse buttons held are no modifiers", GDK_KEY_r, GDK_CONTROL_MASK | GDK_BUTTON1_MASK, Flag::command, "r"},
        {"non-ASCII text", GDK_KEY_adiaeresis, 0, 0, "\xc3\xa4"},
        {"a key without text", GDK_KEY_Shift_L, GDK_SHIFT_MASK, Flag::shift, std::nullopt},
    };
    for (const auto& c : cases) {
        // Labels any failure with the row's description, since every row runs in one test.
        SCOPED_TRACE(c.what);
        // Zero-initialised, then only type, keyval and state set, so the result depends on nothing
        // else in the event.
        GdkEventKey event{};
        event.type = GDK_KEY_PRESS;
        event.keyval = c.keyval;
        event.state = c.state;
        const auto key = platform::webkit::keyEvent(event);
        EXPECT_EQ(key.modifierFlags, c.flags);
        EXPECT_EQ(key.characters, c.characters);
    }
}

TEST(WebKitInputEventsTest, MouseButtonsCarryTheSameModifiers) {
    GdkEventButton event{};
    // Super and Mod1 give control and option here too, as they do for keys.
    event.state = GDK_SUPER_MASK | GDK_MOD1_MASK;
    EXPECT_EQ(platform::webkit::mouseEvent(event).modifierFlags, Flag::control | Flag::option);
}

}  // namespace
