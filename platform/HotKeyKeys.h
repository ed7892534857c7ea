#pragma once
// How a hot-key chord is named to the desktop: the X keysym and core modifier mask of a
// chord, and the trigger text the global-shortcuts portal takes ("SHIFT+LOGO+r").

#include <QKeyCombination>
#include <QString>

#include <cstdint>

namespace HotKeyKeys {
// The X keysym of the chord's key (lower case for letters); 0 for a key that has none here.
uint32_t keysym(Qt::Key key);
// The X core modifier mask of the chord: Shift, Control, Mod1 (Alt) and Mod4 (Super, for
// Qt::MetaModifier).
uint16_t modifierMask(Qt::KeyboardModifiers modifiers);
// The portal's trigger text: the modifiers CTRL, ALT, SHIFT, LOGO in that order, then the
// key's keysym name. Empty when the key has no keysym.
QString portalTrigger(const QKeyCombination& chord);
} // namespace HotKeyKeys
