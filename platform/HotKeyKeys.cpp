/*
 * Translates Qt keys and modifiers into X11 keysyms and modifier masks, and whole chords into
 * trigger strings for the desktop portal. Letters, digits and function keys are computed, while
 * the remaining keys come from one table that serves both forms. A key found in neither way is
 * unsupported and gives 0 or an empty string, which callers have to check.
 */
#include "HotKeyKeys.h"

#include <xcb/xproto.h>

#include <array>

namespace {
// The keysym and the name in a row must denote the same key, or the two forms would bind different
// ones. The names are X11's, hence Prior and Next for the page keys.
struct NamedKey {
    Qt::Key key;
    uint32_t keysym;
    const char* name;
};

// Keys outside the Latin-1 range, and the Latin-1 keys whose keysym names are words.
constexpr std::array kNamedKeys{
    NamedKey{Qt::Key_Space, 0x0020, "space"},
    NamedKey{Qt::Key_Escape, 0xff1b, "Escape"},
    NamedKey{Qt::Key_Tab, 0xff09, "Tab"},
    NamedKey{Qt::Key_Backspace, 0xff08, "BackSpace"},
    NamedKey{Qt::Key_Return, 0xff0d, "Return"},
    NamedKey{Qt::Key_Enter, 0xff8d, "KP_Enter"},
    NamedKey{Qt::Key_Insert, 0xff63, "Insert"},
    NamedKey{Qt::Key_Delete, 0xffff, "Delete"},
    NamedKey{Qt::Key_Pause, 0xff13, "Pause"},
    NamedKey{Qt::Key_Print, 0xff61, "Print"},
    NamedKey{Qt::Key_Home, 0xff50, "Home"},
    NamedKey{Qt::Key_End, 0xff57, "End"},
    NamedKey{Qt::Key_Left, 0xff51, "Left"},
    NamedKey{Qt::Key_Up, 0xff52, "Up"},
    NamedKey{Qt::Key_Right, 0xff53, "Right"},
    NamedKey{Qt::Key_Down, 0xff54, "Down"},
    NamedKey{Qt::Key_PageUp, 0xff55, "Prior"},
    NamedKey{Qt::Key_PageDown, 0xff56, "Next"},
    NamedKey{Qt::Key_Minus, 0x002d, "minus"},
    NamedKey{Qt::Key_Equal, 0x003d, "equal"},
    NamedKey{Qt::Key_Comma, 0x002c, "comma"},
    NamedKey{Qt::Key_Period, 0x002e, "period"},
    NamedKey{Qt::Key_Slash, 0x002f, "slash"},
    NamedKey{Qt::Key_Semicolon, 0x003b, "semicolon"},
    NamedKey{Qt::Key_Apostrophe, 0x0027, "apostrophe"},
    NamedKey{Qt::Key_BracketLeft, 0x005b, "bracketleft"},
    NamedKey{Qt::Key_BracketRight, 0x005d, "bracketright"},
    NamedKey{Qt::Key_Backslash, 0x005c, "backslash"},
    NamedKey{Qt::Key_QuoteLeft, 0x0060, "grave"},
};

// Function keysyms are consecutive, so F5 is 0xffbe + 4 = 0xffc2.
constexpr uint32_t kKeysymF1 = 0xffbe;
constexpr int kFunctionKeys = 35;

// These range tests and the arithmetic built on them rely on Qt numbering each group of keys
// without gaps.
bool isLetter(Qt::Key key) { return key >= Qt::Key_A && key <= Qt::Key_Z; }
bool isDigit(Qt::Key key) { return key >= Qt::Key_0 && key <= Qt::Key_9; }
bool isFunctionKey(Qt::Key key) { return key >= Qt::Key_F1 && key < Qt::Key_F1 + kFunctionKeys; }
} // namespace

uint32_t HotKeyKeys::keysym(Qt::Key key)
{
    // Letters and digits are their Latin-1 keysyms; the lower-case letter is the key's own.
    if (isLetter(key))
        return uint32_t(key - Qt::Key_A + 'a');
    if (isDigit(key))
        return uint32_t(key);
    if (isFunctionKey(key))
        return kKeysymF1 + uint32_t(key - Qt::Key_F1);
    for (const NamedKey& k : kNamedKeys)
        if (k.key == key)
            return k.keysym;
    return 0;
}

// Alt is taken as Mod1 and Meta as Mod4, the usual X11 assignment. Other Qt modifiers, such as the
// keypad one, are ignored. Ctrl+Shift gives 4 | 1 = 5.
uint16_t HotKeyKeys::modifierMask(Qt::KeyboardModifiers modifiers)
{
    uint16_t mask = 0;
    if (modifiers & Qt::ShiftModifier)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier)
        mask |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier)
        mask |= XCB_MOD_MASK_4;
    return mask;
}

// Ctrl+Shift+PageUp becomes CTRL+SHIFT+Prior, and Meta+A becomes LOGO+a.
QString HotKeyKeys::portalTrigger(const QKeyCombination& chord)
{
    const Qt::Key key = chord.key();
    QString name;
    if (isLetter(key))
        name = QChar(char16_t(key - Qt::Key_A + 'a'));
    else if (isDigit(key))
        name = QChar(char16_t(key));
    else if (isFunctionKey(key))
        name = QStringLiteral("F%1").arg(int(key - Qt::Key_F1) + 1);
    else
        for (const NamedKey& k : kNamedKeys)
            if (k.key == key)
                name = QString::fromLatin1(k.name);
    // Tested before the modifiers are added, so an unsupported key never yields a bare prefix such
    // as CTRL+.
    if (name.isEmpty())
        return {};
    const Qt::KeyboardModifiers m = chord.keyboardModifiers();
    // The modifiers are appended in a fixed order, so equal chords give equal strings.
    QString trigger;
    if (m & Qt::ControlModifier)
        trigger += QStringLiteral("CTRL+");
    if (m & Qt::AltModifier)
        trigger += QStringLiteral("ALT+");
    if (m & Qt::ShiftModifier)
        trigger += QStringLiteral("SHIFT+");
    if (m & Qt::MetaModifier)
        trigger += QStringLiteral("LOGO+");
    return trigger + name;
}
