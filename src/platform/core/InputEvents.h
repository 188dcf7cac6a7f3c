#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Modifier flags of a key or mouse event. The bit values are those of the Mac's
// device-independent modifier flags, which the key and menu handling above the platform
// is written against. The Linux backend maps its modifiers onto them:
//   Ctrl -> command (the primary accelerator), Shift -> shift, Alt -> option,
//   Super -> control, Caps Lock -> capsLock, keypad keys -> numericPad,
//   function and navigation keys -> function, any other modifier (Hyper, Meta,
//   Mod3, Mod5) -> other. Num Lock is a lock state, not a modifier, and is dropped.
using ModifierFlags = std::uint64_t;

namespace ModifierFlag {
inline constexpr ModifierFlags capsLock = 1ull << 16;
inline constexpr ModifierFlags shift = 1ull << 17;
inline constexpr ModifierFlags control = 1ull << 18;
inline constexpr ModifierFlags option = 1ull << 19;
inline constexpr ModifierFlags command = 1ull << 20;
inline constexpr ModifierFlags numericPad = 1ull << 21;
inline constexpr ModifierFlags help = 1ull << 22;
inline constexpr ModifierFlags function = 1ull << 23;
// A modifier with no Mac counterpart: it makes every "alone" test fail.
inline constexpr ModifierFlags other = 1ull << 24;
inline constexpr ModifierFlags deviceIndependentMask = 0xFFFF0000ull;
}  // namespace ModifierFlag

// A key press as the web view sees it: the modifiers and the text the key produced
// (with the modifiers applied; absent for keys that produce no text).
struct KeyEvent {
    ModifierFlags modifierFlags = 0;
    std::optional<std::string> characters;
};

// A mouse button press.
struct MouseEvent {
    ModifierFlags modifierFlags = 0;
};

}  // namespace platform
