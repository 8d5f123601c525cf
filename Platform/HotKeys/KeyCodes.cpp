/*
 * Translates between the Mac key codes of stored shortcuts, X key symbols, printable characters
 * and modifier masks, all from one constant table. Registering a hot key goes from code to symbol
 * with keySymbol and xModifiers; a key press goes the other way, through keyPress and keyCode. The
 * lookups scan the table from the top, so the first matching row wins and each symbol should stand
 * in one row only. A key the table lacks gives an empty result.
 */
#include "Platform/HotKeys/KeyCodes.hpp"

#include <QKeyEvent>

#include <X11/keysym.h>

#include <array>

namespace ostrel::platform {

namespace {

// One physical key. The zeros in the last two fields are markers, not values, and the searches
// below have to step around them.
struct Key {
    std::uint32_t code;    // Mac hardware key code
    std::uint32_t plain;   // X key symbol without modifiers
    std::uint32_t shifted; // X key symbol with Shift (0: the same key symbol)
    int qtKey;             // Qt's key for keys outside printable ASCII (0: the key symbol's character)
};

// By position on a US keyboard.
constexpr std::array keys{
    Key{0, XK_a, XK_A, 0},
    Key{1, XK_s, XK_S, 0},
    Key{2, XK_d, XK_D, 0},
    Key{3, XK_f, XK_F, 0},
    Key{4, XK_h, XK_H, 0},
    Key{5, XK_g, XK_G, 0},
    Key{6, XK_z, XK_Z, 0},
    Key{7, XK_x, XK_X, 0},
    Key{8, XK_c, XK_C, 0},
    Key{9, XK_v, XK_V, 0},
    Key{11, XK_b, XK_B, 0},
    Key{12, XK_q, XK_Q, 0},
    Key{13, XK_w, XK_W, 0},
    Key{14, XK_e, XK_E, 0},
    Key{15, XK_r, XK_R, 0},
    Key{16, XK_y, XK_Y, 0},
    Key{17, XK_t, XK_T, 0},
    Key{18, XK_1, XK_exclam, 0},
    Key{19, XK_2, XK_at, 0},
    Key{20, XK_3, XK_numbersign, 0},
    Key{21, XK_4, XK_dollar, 0},
    Key{22, XK_6, XK_asciicircum, 0},
    Key{23, XK_5, XK_percent, 0},
    Key{24, XK_equal, XK_plus, 0},
    Key{25, XK_9, XK_parenleft, 0},
    Key{26, XK_7, XK_ampersand, 0},
    Key{27, XK_minus, XK_underscore, 0},
    Key{28, XK_8, XK_asterisk, 0},
    Key{29, XK_0, XK_parenright, 0},
    Key{30, XK_bracketright, XK_braceright, 0},
    Key{31, XK_o, XK_O, 0},
    Key{32, XK_u, XK_U, 0},
    Key{33, XK_bracketleft, XK_braceleft, 0},
    Key{34, XK_i, XK_I, 0},
    Key{35, XK_p, XK_P, 0},
    Key{36, XK_Return, 0, Qt::Key_Return},
    Key{37, XK_l, XK_L, 0},
    Key{38, XK_j, XK_J, 0},
    Key{39, XK_apostrophe, XK_quotedbl, 0},
    Key{40, XK_k, XK_K, 0},
    Key{41, XK_semicolon, XK_colon, 0},
    Key{42, XK_backslash, XK_bar, 0},
    Key{43, XK_comma, XK_less, 0},
    Key{44, XK_slash, XK_question, 0},
    Key{45, XK_n, XK_N, 0},
    Key{46, XK_m, XK_M, 0},
    Key{47, XK_period, XK_greater, 0},
    Key{48, XK_Tab, XK_ISO_Left_Tab, Qt::Key_Tab},
    Key{49, XK_space, 0, 0},
    Key{50, XK_grave, XK_asciitilde, 0},
    Key{51, XK_BackSpace, 0, Qt::Key_Backspace},
    Key{53, XK_Escape, 0, Qt::Key_Escape},
    Key{65, XK_KP_Decimal, 0, 0},
    Key{67, XK_KP_Multiply, 0, 0},
    Key{69, XK_KP_Add, 0, 0},
    Key{71, XK_Clear, 0, Qt::Key_Clear},
    Key{75, XK_KP_Divide, 0, 0},
    Key{76, XK_KP_Enter, 0, Qt::Key_Enter},
    Key{78, XK_KP_Subtract, 0, 0},
    Key{81, XK_KP_Equal, 0, 0},
    Key{82, XK_KP_0, 0, 0},
    Key{83, XK_KP_1, 0, 0},
    Key{84, XK_KP_2, 0, 0},
    Key{85, XK_KP_3, 0, 0},
    Key{86, XK_KP_4, 0, 0},
    Key{87, XK_KP_5, 0, 0},
    Key{88, XK_KP_6, 0, 0},
    Key{89, XK_KP_7, 0, 0},
    Key{91, XK_KP_8, 0, 0},
    Key{92, XK_KP_9, 0, 0},
    Key{96, XK_F5, 0, Qt::Key_F5},
    Key{97, XK_F6, 0, Qt::Key_F6},
    Key{98, XK_F7, 0, Qt::Key_F7},
    Key{99, XK_F3, 0, Qt::Key_F3},
    Key{100, XK_F8, 0, Qt::Key_F8},
    Key{101, XK_F9, 0, Qt::Key_F9},
    Key{103, XK_F11, 0, Qt::Key_F11},
    Key{105, XK_F13, 0, Qt::Key_F13},
    Key{106, XK_F16, 0, Qt::Key_F16},
    Key{107, XK_F14, 0, Qt::Key_F14},
    Key{109, XK_F10, 0, Qt::Key_F10},
    Key{111, XK_F12, 0, Qt::Key_F12},
    Key{113, XK_F15, 0, Qt::Key_F15},
    Key{114, XK_Help, 0, Qt::Key_Help},
    Key{115, XK_Home, 0, Qt::Key_Home},
    Key{116, XK_Prior, 0, Qt::Key_PageUp},
    Key{117, XK_Delete, 0, Qt::Key_Delete},
    Key{118, XK_F4, 0, Qt::Key_F4},
    Key{119, XK_End, 0, Qt::Key_End},
    Key{120, XK_F2, 0, Qt::Key_F2},
    Key{121, XK_Next, 0, Qt::Key_PageDown},
    Key{122, XK_F1, 0, Qt::Key_F1},
    Key{123, XK_Left, 0, Qt::Key_Left},
    Key{124, XK_Right, 0, Qt::Key_Right},
    Key{125, XK_Down, 0, Qt::Key_Down},
    Key{126, XK_Up, 0, Qt::Key_Up},
};

// The codes have gaps, 10 and 52 among them, so a code is searched for and not used as an index.
const Key* byCode(std::uint32_t code) {
    for (const Key& key : keys)
        if (key.code == code) return &key;
    return nullptr;
}

// Both ends are exclusive: the space (0x20) does not count as printable, so key code 49 has no
// keyCharacter.
bool printable(std::uint32_t symbol) { return symbol > 0x20 && symbol < 0x7F; }

// The key symbol of a Qt key, for events that carry none of their own.
std::uint32_t symbolOfQtKey(int qtKey) {
    // Qt numbers letters by their upper-case character, while the table's plain column is lower
    // case: Qt::Key_C, 0x43, becomes 0x63, XK_c.
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return static_cast<std::uint32_t>(qtKey - Qt::Key_A) + XK_a;
    // In this range Qt's key, the ASCII character and the X key symbol share one number. Letters
    // must be handled before this line, as their keys lie in the range too.
    if (qtKey >= Qt::Key_Space && qtKey <= Qt::Key_AsciiTilde) return static_cast<std::uint32_t>(qtKey);
    // Rows with qtKey 0 have no Qt key of their own. A key found nowhere gives 0, which keyCode
    // turns into nothing.
    for (const Key& key : keys)
        if (key.qtKey != 0 && key.qtKey == qtKey) return key.plain;
    return 0;
}

} // namespace

std::optional<std::uint32_t> keySymbol(std::uint32_t keyCode) {
    const Key* key = byCode(keyCode);
    if (!key) return std::nullopt;
    // Always the unshifted symbol; Shift reaches a grab through the modifier mask instead.
    return key->plain;
}

std::optional<std::uint32_t> keyCode(std::uint32_t keySymbol) {
    // Without this check 0 would match the first row whose shifted field is the 0 marker and come
    // out as Return, code 36.
    if (keySymbol == 0) return std::nullopt;
    // Either level leads to the same key: XK_1 and XK_exclam both give 18. Keypad symbols are
    // distinct from the main ones, so XK_plus gives 24 and XK_KP_Add gives 69.
    for (const Key& key : keys)
        if (key.plain == keySymbol || key.shifted == keySymbol) return key.code;
    return std::nullopt;
}

std::optional<char> keyCharacter(std::uint32_t keyCode) {
    const Key* key = byCode(keyCode);
    if (!key) return std::nullopt;
    if (printable(key->plain)) return static_cast<char>(key->plain);
    // The keypad's symbols from * to 9 and = sit 0xFF80 above their characters.
    if (key->plain >= XK_KP_Multiply && key->plain <= XK_KP_Equal) return static_cast<char>(key->plain - 0xFF80);
    return std::nullopt;
}

std::uint16_t xModifiers(std::uint32_t carbonModifiers) {
    // X11's ShiftMask, ControlMask, Mod1Mask and Mod4Mask.
    std::uint16_t mask = 0;
    // Each bit is moved on its own, as the two layouts differ: Command with Shift is 0x300 in
    // Carbon bits and becomes 0x41, Mod4 with Shift.
    if (carbonModifiers & shiftKey) mask |= 1U << 0;
    if (carbonModifiers & controlKey) mask |= 1U << 2;
    if (carbonModifiers & optionKey) mask |= 1U << 3;
    if (carbonModifiers & cmdKey) mask |= 1U << 6;
    return mask;
}

KeyPress keyPress(const QKeyEvent& event) {
    KeyPress press;
    const std::uint32_t symbol = event.nativeVirtualKey() != 0 ? event.nativeVirtualKey() : symbolOfQtKey(event.key());
    // Shift+1 may arrive as XK_exclam and still gives key code 18, with Shift reported separately
    // below.
    press.keyCode = keyCode(symbol);
    const Qt::KeyboardModifiers flags = event.modifiers();
    // The modifiers are filled in even when the key code is empty. Other Qt flags, such as the
    // keypad one, are dropped.
    if (flags & Qt::MetaModifier) press.modifiers |= cmdKey;
    if (flags & Qt::AltModifier) press.modifiers |= optionKey;
    if (flags & Qt::ControlModifier) press.modifiers |= controlKey;
    if (flags & Qt::ShiftModifier) press.modifiers |= shiftKey;
    return press;
}

} // namespace ostrel::platform
