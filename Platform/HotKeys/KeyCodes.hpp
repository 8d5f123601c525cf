#pragma once

// Stored shortcuts keep the Mac's hardware key codes and Carbon modifier bits, so settings documents
// read the same everywhere. One table maps those key codes to X key symbols by their position on a
// US keyboard; the modifiers map Control to Control, Option to Alt (Mod1), Shift to Shift and
// Command to Super (Mod4).
//
// Pure functions over constant tables; any thread.

#include <cstdint>
#include <optional>
#include <string>

class QKeyEvent;

namespace ostrel::platform {

// Carbon modifier bits.
inline constexpr std::uint32_t cmdKey = 0x100;
inline constexpr std::uint32_t shiftKey = 0x200;
inline constexpr std::uint32_t optionKey = 0x800;
inline constexpr std::uint32_t controlKey = 0x1000;

// Hardware key codes the recorder and the tests name.
inline constexpr std::uint32_t kVK_Return = 36;
inline constexpr std::uint32_t kVK_Tab = 48;
inline constexpr std::uint32_t kVK_Space = 49;
inline constexpr std::uint32_t kVK_Delete = 51;
inline constexpr std::uint32_t kVK_Escape = 53;
inline constexpr std::uint32_t kVK_ForwardDelete = 117;
inline constexpr std::uint32_t kVK_LeftArrow = 123;
inline constexpr std::uint32_t kVK_RightArrow = 124;
inline constexpr std::uint32_t kVK_DownArrow = 125;
inline constexpr std::uint32_t kVK_UpArrow = 126;

// The unshifted X key symbol at the key's position; nothing for a key code the table lacks.
std::optional<std::uint32_t> keySymbol(std::uint32_t keyCode);
// The key code of an X key symbol of either level (a and A, 1 and !); nothing for other symbols.
std::optional<std::uint32_t> keyCode(std::uint32_t keySymbol);
// The character the key types without modifiers, when it types a printable one (the keypad too).
std::optional<char> keyCharacter(std::uint32_t keyCode);

// The X modifier mask (Shift, Control, Mod1, Mod4) of Carbon modifier bits; other bits are dropped.
std::uint16_t xModifiers(std::uint32_t carbonModifiers);

// What a key press says in the stored form: its key code (nothing for a key the table lacks, a
// modifier key among them) and its Carbon modifier bits.
struct KeyPress {
    std::optional<std::uint32_t> keyCode;
    std::uint32_t modifiers = 0;
};
// Under X11 the key symbol comes with the event; an event made by hand without one (offscreen)
// is read from its Qt key.
KeyPress keyPress(const QKeyEvent& event);

} // namespace ostrel::platform
