/*
 * Talks to the X server over Qt's own connection to set or read a window's desktop. Both functions
 * accept top-level widgets only and look up their atoms on each call.
 */
#include "WindowSpaces.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

xcb_connection_t* connection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The 0 creates a missing atom, so XCB_ATOM_NONE here means that the request failed.
xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
}
} // namespace

bool WindowSpaces::showOnAllDesktops(QWidget* window)
{
    xcb_connection_t* c = connection();
    if (!c || !window || !window->isWindow())
        return false;
    // winId() creates the native window if there is none yet, so this works before the first show.
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t desktop = atom(c, "_NET_WM_DESKTOP");
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t sticky = atom(c, "_NET_WM_STATE_STICKY");
    if (desktop == XCB_ATOM_NONE || state == XCB_ATOM_NONE || sticky == XCB_ATOM_NONE)
        return false;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &kAllDesktops);
    // Appended, so that states already set on the window stay.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, id, state, XCB_ATOM_ATOM, 32, 1, &sticky);
    // Sent without waiting for an answer: true means requested, not confirmed.
    xcb_flush(c);
    return true;
}

long WindowSpaces::desktopOf(QWidget* window)
{
    xcb_connection_t* c = connection();
    if (!c || !window || !window->isWindow())
        return -1;
    const xcb_atom_t desktop = atom(c, "_NET_WM_DESKTOP");
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, xcb_window_t(window->winId()), desktop, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    if (!reply)
        return -1;
    long value = -1;
    // On a 64-bit long, "all desktops" reads as 4294967295 and stays distinct from -1.
    if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        value = long(*static_cast<uint32_t*>(xcb_get_property_value(reply)));
    std::free(reply);
    return value;
}
