#pragma once
// Whether the desktop's panel (where the tray icon sits) is dark: the desktop portal's
// "org.freedesktop.appearance" "color-scheme" setting, falling back to the lightness of the
// application palette's window colour. Read anew at every call: nothing caches it.

#include <QVariant>

namespace DarkPanelProbe {
// A setting's value: dark for the number 1 (the portal's "prefer dark") and for a text equal
// to "dark" without regard to case; anything else is light.
bool isDarkValue(const QVariant& value);
bool isDark();
} // namespace DarkPanelProbe
