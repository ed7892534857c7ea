#pragma once
// Windows shown on every desktop (workspace) of the window manager, as the tray's popover is:
// the X11 window's _NET_WM_DESKTOP is set to "all desktops" (0xFFFFFFFF), with the sticky
// state, before the window is first shown. Elsewhere (no X11) nothing is done.
class QWidget;

namespace WindowSpaces {
// Marks the top-level window; true when it could be marked.
bool showOnAllDesktops(QWidget* window);
// The window's _NET_WM_DESKTOP, or -1 when it has none or is no X11 window (for tests).
long desktopOf(QWidget* window);
} // namespace WindowSpaces
