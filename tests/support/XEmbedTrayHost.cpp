/*
 * Stands in for a desktop's system tray on an X display, so that windows asking to be docked get
 * embedded in a panel this code owns. A worker thread runs the whole X side on a connection local
 * to run(): it creates the panel and a second plain window, claims the tray selection, then
 * handles events until told to stop. The constructor waits for that setup to finish or fail, and
 * the destructor stops and joins the thread. Icon positions cross to other threads only as a list
 * of rectangles guarded by m_mutex.
 */
#include "XEmbedTrayHost.h"


#include <xcb/xcb.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t kRequestDock = 0;
constexpr uint32_t kXEmbedEmbeddedNotify = 0;

// Blocks for a round trip to the server. The 0 means the atom is created if it does not exist yet;
// a failed request gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

// `destination` is where the server delivers the event, `window` is what the event says it is
// about. With an empty event mask it goes to the client that created `destination`.
void sendClientMessage(xcb_connection_t* c, xcb_window_t destination, xcb_window_t window, xcb_atom_t type,
                       uint32_t eventMask, const uint32_t (&data)[5])
{
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::memcpy(event.data.data32, data, sizeof data);
    xcb_send_event(c, 0, destination, eventMask, reinterpret_cast<const char*>(&event));
}

xcb_window_t makeWindow(xcb_connection_t* c, const xcb_screen_t* screen, const QRect& r, uint32_t pixel)
{
    const xcb_window_t w = xcb_generate_id(c);
    // The values must follow the order of the mask bits: back pixel, override-redirect, event
    // mask. Override-redirect keeps a window manager from moving or framing the window, and
    // substructure notification is what reports docked children being destroyed, unmapped or
    // reparented.
    const uint32_t values[] = {pixel, 1,
                               XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY
                                   | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()),
                      uint16_t(r.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, w);
    return w;
}
} // namespace

XEmbedTrayHost::XEmbedTrayHost(Edge edge, const QByteArray& display)
    : m_edge(edge)
{
    m_thread = std::thread([this, display] { run(display.isEmpty() ? qgetenv("DISPLAY") : display); });
    std::unique_lock<std::mutex> lock(m_readyMutex);
    // The predicate covers a thread that became ready before this wait began. After ten seconds
    // the constructor returns regardless.
    m_readyChanged.wait_for(lock, std::chrono::seconds(10), [this] { return m_ready; });
}

void XEmbedTrayHost::setReady()
{
    {
        std::lock_guard<std::mutex> lock(m_readyMutex);
        m_ready = true;
    }
    m_readyChanged.notify_all();
}

XEmbedTrayHost::~XEmbedTrayHost()
{
    // Must be set before the join: the event loop checks it at least every 50 ms while idle.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

QList<QRect> XEmbedTrayHost::iconRects() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_icons;
}

void XEmbedTrayHost::run(QByteArray display)
{
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display.isEmpty() ? nullptr : display.constData(), &screenNumber);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        // Reports ready on failure too, so the constructor need not sit out its timeout; m_running
        // is left as it was.
        setReady();
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&it);
    const xcb_screen_t* screen = it.data;
    m_screen = QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels);
    // The desk takes the corner diagonally opposite the panel. On a 1920x1080 screen it starts at
    // (0, 780) for TopRight and at (1620, 0) otherwise.
    if (m_edge == Edge::TopRight) {
        m_panel = QRect(m_screen.width() - kPanelWidth, 0, kPanelWidth, kPanelHeight);
        m_desk = QRect(0, m_screen.height() - 300, 300, 300);
    } else {
        m_panel = QRect(0, m_screen.height() - kPanelHeight, kPanelWidth, kPanelHeight);
        m_desk = QRect(m_screen.width() - 300, 0, 300, 300);
    }

    const QByteArray selectionName = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screenNumber);
    const xcb_atom_t selection = atom(c, selectionName.constData());
    const xcb_atom_t opcode = atom(c, "_NET_SYSTEM_TRAY_OPCODE");
    const xcb_atom_t manager = atom(c, "MANAGER");
    const xcb_atom_t xembed = atom(c, "_XEMBED");
    const xcb_atom_t orientation = atom(c, "_NET_SYSTEM_TRAY_ORIENTATION");

    const xcb_window_t panel = makeWindow(c, screen, m_panel, 0x505050);
    const xcb_window_t desk = makeWindow(c, screen, m_desk, 0x2a4a6a);
    const uint32_t horizontal = 0;
    // Set before the selection is claimed, so a client that finds the new owner can already read
    // the orientation.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, panel, orientation, XCB_ATOM_CARDINAL, 32, 1, &horizontal);
    xcb_set_selection_owner(c, panel, selection, XCB_CURRENT_TIME);
    // Asks the server who owns the selection now, since the claim itself returns no result.
    // Without ownership nothing is announced and dock requests are ignored.
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    m_running = owner && owner->owner == panel;
    std::free(owner);
    if (m_running) {
        // Tells clients already waiting for a tray that one has appeared: the selection atom and
        // its owner window.
        const uint32_t announce[5] = {XCB_CURRENT_TIME, selection, panel, 0, 0};
        sendClientMessage(c, screen->root, screen->root, manager, XCB_EVENT_MASK_STRUCTURE_NOTIFY, announce);
    }
    xcb_flush(c);
    setReady();

    QList<xcb_window_t> docked;
    // Places icons left to right in docking order, so those after a removed one move up. The
    // second icon starts at kIconSide + 8. Windows are positioned relative to the panel, while the
    // published rectangles are in screen coordinates.
    auto relayout = [&] {
        QList<QRect> rects;
        for (int i = 0; i < docked.size(); ++i) {
            const int x = 4 + i * (kIconSide + 4);
            const uint32_t geometry[] = {uint32_t(x), uint32_t((kPanelHeight - kIconSide) / 2), kIconSide, kIconSide};
            xcb_configure_window(c, docked[i],
                                 XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH
                                     | XCB_CONFIG_WINDOW_HEIGHT,
                                 geometry);
            rects.append(QRect(m_panel.x() + x, m_panel.y() + (kPanelHeight - kIconSide) / 2, kIconSide, kIconSide));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_icons = rects;
    };

    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    while (!m_stop && !xcb_connection_has_error(c)) {
        xcb_generic_event_t* event = xcb_poll_for_event(c);
        if (!event) {
            ::poll(&fd, 1, 50);
            continue;
        }
        // The top bit only marks events sent by another client, as dock requests are, so it is
        // masked off.
        switch (event->response_type & 0x7f) {
        case XCB_CLIENT_MESSAGE: {
            auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
            if (m->type == opcode && m->data.data32[1] == kRequestDock && m_running) {
                const xcb_window_t icon = m->data.data32[2];
                // A repeated request from a docked icon is ignored, so it never takes two places.
                if (!docked.contains(icon)) {
                    // Given back to the root window when this connection closes.
                    xcb_change_save_set(c, XCB_SET_MODE_INSERT, icon);
                    xcb_reparent_window(c, icon, panel, 0, 0);
                    docked.append(icon);
                    // Sized and placed before being mapped, so the icon first shows in its final
                    // position.
                    relayout();
                    xcb_map_window(c, icon);
                    const uint32_t notify[5] = {XCB_CURRENT_TIME, kXEmbedEmbeddedNotify, 0, panel, 0};
                    sendClientMessage(c, icon, icon, xembed, XCB_EVENT_MASK_NO_EVENT, notify);
                }
            }
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            auto* d = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
            if (docked.removeAll(d->window))
                relayout();
            break;
        }
        case XCB_UNMAP_NOTIFY: {
            // An icon its client unmapped is not shown, as a tray would do; mapped again, it
            // asks to be docked again.
            auto* u = reinterpret_cast<xcb_unmap_notify_event_t*>(event);
            if (docked.removeAll(u->window))
                relayout();
            break;
        }
        case XCB_REPARENT_NOTIFY: {
            auto* r = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
            // Docking itself also raises this event, with the panel as parent; only a move
            // elsewhere removes the icon.
            if (r->parent != panel && docked.removeAll(r->window))
                relayout();
            break;
        }
        case XCB_BUTTON_PRESS: {
            // Click to focus, as a window manager would.
            auto* b = reinterpret_cast<xcb_button_press_event_t*>(event);
            if (b->event == desk || b->event == panel)
                xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, b->event, XCB_CURRENT_TIME);
            break;
        }
        default:
            break;
        }
        std::free(event);
        xcb_flush(c);
    }
    // Closing the connection destroys the panel and the desk; the save set hands the docked
    // icons back to the root window first (destroying the panel ourselves would destroy them).
    xcb_disconnect(c);
}
