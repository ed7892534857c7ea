/*
 * Turns key chords pressed anywhere on the X screen into handler calls. registerHotKey()
 * translates a chord, grab() takes its key codes on the root window, and the registration is kept
 * under a handle. Events arrive through Qt's native filter or the socket of an own connection and
 * meet in handleEvent(), which drops repeats and queues the handler. A changed keyboard mapping
 * queues mappingChanged(), which takes the grabs anew.
 */
#include "X11HotKeys.h"

#include "HotKeyKeys.h"
#include "TKLog.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace {
// The lock modifiers a grab is repeated for, and the state bits a key press is compared
// without: CapsLock, NumLock (Mod2) and the keyboard group.
constexpr std::array<uint16_t, 4> kLockVariants{0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// The low eight bits of the state are Shift, Lock, Control and Mod1 to Mod5; mouse buttons and the
// keyboard group lie above them.
constexpr uint16_t kKeyModifierBits = 0xff;
constexpr uint16_t kIgnoredBits = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;

// xcb allocates replies and errors with malloc, so they must go through free(), not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

xcb_window_t rootOf(xcb_connection_t* connection, int screen)
{
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Stops at the last screen: number 5 on a server with one screen gives the root of that
    // screen. A setup without screens gives XCB_WINDOW_NONE.
    for (int i = 0; i < screen && it.rem > 1; ++i)
        xcb_screen_next(&it);
    return it.rem ? it.data->root : xcb_window_t(XCB_WINDOW_NONE);
}
} // namespace

std::unique_ptr<X11HotKeys> X11HotKeys::onApplicationConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return nullptr;
    // The screen number comes from the display name, as it does for Qt's own.
    int screen = 0;
    char* host = nullptr;
    int display = 0;
    if (xcb_parse_display(nullptr, &host, &display, &screen))
        std::free(host);
    // The false marks the connection as borrowed: events come through the native filter, and the
    // destructor does not disconnect it.
    return std::unique_ptr<X11HotKeys>(new X11HotKeys(x11->connection(), screen, false));
}

std::unique_ptr<X11HotKeys> X11HotKeys::onOwnConnection(const QByteArray& display)
{
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display.isEmpty() ? nullptr : display.constData(), &screen);
    // xcb_connect() does not return null on failure; it returns a connection in an error state,
    // which still has to be disconnected to free it.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        TKLog::log("HOTKEYS::Unable to connect to the X server %@", display);
        return nullptr;
    }
    return std::unique_ptr<X11HotKeys>(new X11HotKeys(connection, screen, true));
}

X11HotKeys::X11HotKeys(xcb_connection_t* connection, int screen, bool own)
    : m_connection(connection),
      m_own(own),
      m_root(rootOf(connection, screen)),
      m_keySymbols(xcb_key_symbols_alloc(connection))
{
    if (m_own) {
        m_notifier = new QSocketNotifier(xcb_get_file_descriptor(connection), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &X11HotKeys::readOwnConnection);
    } else {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
}

X11HotKeys::~X11HotKeys()
{
    if (!m_own) {
        // Qt's connection ends with the application; the server drops its grabs then.
        if (!qGuiApp)
            return;
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    for (auto& [handle, r] : m_registrations)
        ungrab(r);
    xcb_flush(m_connection);
    // The symbol table refers to the connection, so it is freed before a disconnect.
    xcb_key_symbols_free(m_keySymbols);
    if (m_own)
        xcb_disconnect(m_connection);
}

// Answers 0 on failure; real handles start at 1. The description is not used on X11.
HotKeyService::Handle X11HotKeys::registerHotKey(const QString& id, const QString&, const QKeyCombination& chord,
                                                 std::function<void()> handler)
{
    Registration r;
    r.id = id;
    r.keysym = HotKeyKeys::keysym(chord.key());
    r.modifiers = HotKeyKeys::modifierMask(chord.keyboardModifiers());
    r.handler = std::move(handler);
    if (!r.keysym) {
        TKLog::log("HOTKEYS::The hot key %@ has no X key", id);
        return 0;
    }
    // The server lets one client grab the same key twice without an error, so a duplicate has to
    // be found here. Otherwise releasing one registration would take the keys from the other.
    for (const auto& [handle, other] : m_registrations)
        if (other.keysym == r.keysym && other.modifiers == r.modifiers) {
            TKLog::log("HOTKEYS::The keys of hot key %@ are registered already as %@", id, other.id);
            return 0;
        }
    // grab() fills in r.keycodes, so it runs before r is moved into the map; a refused chord
    // leaves no entry.
    if (!grab(r))
        return 0;
    const Handle handle = m_nextHandle++;
    m_registrations.emplace(handle, std::move(r));
    return handle;
}

// An unknown handle is ignored. A handler call still waiting in the event loop finds no entry
// afterwards and does nothing.
void X11HotKeys::unregisterHotKey(Handle handle)
{
    auto it = m_registrations.find(handle);
    if (it == m_registrations.end())
        return;
    ungrab(it->second);
    xcb_flush(m_connection);
    m_registrations.erase(it);
}

QList<quint8> X11HotKeys::keycodes(Handle handle) const
{
    auto it = m_registrations.find(handle);
    return it == m_registrations.end() ? QList<quint8>() : it->second.keycodes;
}

bool X11HotKeys::grab(Registration& r)
{
    r.keycodes.clear();
    // A keysym can sit on several keys. The list ends with XCB_NO_SYMBOL and is null when no key
    // has the keysym.
    XcbReply<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(m_keySymbols, r.keysym));
    for (const xcb_keycode_t* c = codes.get(); c && *c != XCB_NO_SYMBOL; ++c)
        if (!r.keycodes.contains(*c))
            r.keycodes.append(*c);
    if (r.keycodes.isEmpty()) {
        TKLog::log("HOTKEYS::No key of the keyboard gives the hot key %@", r.id);
        return false;
    }
    // All grabs go out at once; then each answer is checked.
    QList<xcb_void_cookie_t> cookies;
    // Two key codes make eight requests. The checked form keeps each error with its cookie instead
    // of putting it among the events.
    for (quint8 code : std::as_const(r.keycodes))
        for (uint16_t variant : kLockVariants)
            cookies.append(xcb_grab_key_checked(m_connection, 0, m_root, r.modifiers | variant, code,
                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool refused = false;
    for (const xcb_void_cookie_t& cookie : std::as_const(cookies)) {
        // Waits for the server's answer. The loop goes on after a refusal so that every cookie is
        // collected, but only the first refusal is logged.
        XcbReply<xcb_generic_error_t> error(xcb_request_check(m_connection, cookie));
        if (!error)
            continue;
        if (!refused) {
            if (error->error_code == XCB_ACCESS)
                TKLog::log("HOTKEYS::The keys of hot key %@ are taken by another program", r.id);
            else
                TKLog::log("HOTKEYS::The X server refused the hot key %@ (error %d)", r.id, int(error->error_code));
        }
        refused = true;
    }
    // On a broken connection xcb_request_check() reports no error, which would look like success.
    if (!refused && xcb_connection_has_error(m_connection)) {
        TKLog::log("HOTKEYS::The connection to the X server is lost; the hot key %@ is not registered", r.id);
        refused = true;
    }
    // While waiting for the answers xcb may have read events from the socket into its own queue.
    // The notifier does not fire for those, so a read is queued.
    if (m_own)
        QMetaObject::invokeMethod(this, &X11HotKeys::readOwnConnection, Qt::QueuedConnection);
    if (refused) {
        // Some of the variants may have been granted before the refusal.
        ungrab(r);
        xcb_flush(m_connection);
        r.keycodes.clear();
        return false;
    }
    return true;
}

// Only buffers the requests; the callers flush. It relies on the key codes stored by grab(), so
// they must still be those that were grabbed.
void X11HotKeys::ungrab(Registration& r)
{
    // Releasing a grab another client holds leaves it in place: only our own go.
    for (quint8 code : std::as_const(r.keycodes))
        for (uint16_t variant : kLockVariants)
            xcb_ungrab_key(m_connection, code, m_root, r.modifiers | variant);
}

bool X11HotKeys::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    return handleEvent(message);
}

bool X11HotKeys::handleEvent(const void* message)
{
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client; without it the type compares as usual.
    switch (event->response_type & ~0x80) {
    case XCB_KEY_PRESS: {
        const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
        if (press->event != m_root)
            return false;
        // Control with NumLock in the second keyboard group arrives as 0x2014; the first mask
        // leaves 0x14, the second 0x04, which is Control alone.
        const uint16_t state = press->state & kKeyModifierBits & ~kIgnoredBits;
        for (const auto& [handle, r] : m_registrations) {
            if (r.modifiers != state || !r.keycodes.contains(press->detail))
                continue;
            // A key held down repeats: only its first press counts.
            const auto released = m_releasedAt.find(press->detail);
            // With a release and a press both at time 5000, the release takes the key out of
            // m_down, but the equal time still marks the press as a repeat. A release at 5150 and
            // a press at 5200 count as a new press.
            const bool repeat = m_down.contains(press->detail) ||
                                (released != m_releasedAt.end() && released->second == press->time);
            if (!m_down.contains(press->detail))
                m_down.append(press->detail);
            if (!repeat) {
                // Run after the event is done, and only if still registered then.
                const Handle h = handle;
                QMetaObject::invokeMethod(
                    this,
                    [this, h] {
                        auto it = m_registrations.find(h);
                        if (it != m_registrations.end() && it->second.handler)
                            it->second.handler();
                    },
                    Qt::QueuedConnection);
            }
            return true;
        }
        return false;
    }
    case XCB_KEY_RELEASE: {
        const auto* release = reinterpret_cast<const xcb_key_release_event_t*>(event);
        // Modifiers are not compared, because they may be let go before the key. A release without
        // a press recorded here is passed on.
        if (release->event != m_root || !m_down.removeOne(release->detail))
            return false;
        m_releasedAt[release->detail] = release->time;
        return true;
    }
    case XCB_MAPPING_NOTIFY: {
        auto* mapping = const_cast<xcb_mapping_notify_event_t*>(
            reinterpret_cast<const xcb_mapping_notify_event_t*>(event));
        if (mapping->request == XCB_MAPPING_KEYBOARD)
            xcb_refresh_keyboard_mapping(m_keySymbols, mapping);
        // A new modifier mapping also leads to new grabs, a new pointer mapping does not. The flag
        // folds a burst of notices into one run, and the event still goes on to Qt.
        if (mapping->request != XCB_MAPPING_POINTER && !m_regrabQueued) {
            m_regrabQueued = true;
            QMetaObject::invokeMethod(this, &X11HotKeys::mappingChanged, Qt::QueuedConnection);
        }
        return false;
    }
    default:
        return false;
    }
}

void X11HotKeys::readOwnConnection()
{
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        handleEvent(event);
        std::free(event);
    }
    // A closed socket stays readable and would wake the notifier without end. Switching it off
    // also keeps the message to one.
    if (xcb_connection_has_error(m_connection) && m_notifier->isEnabled()) {
        TKLog::log("HOTKEYS::The connection to the X server was lost; hot keys no longer work");
        m_notifier->setEnabled(false);
    }
}

void X11HotKeys::mappingChanged()
{
    // Cleared first, so that a notice arriving during the work queues another run.
    m_regrabQueued = false;
    // The keys may have moved to other key codes: the grabs follow them.
    for (auto& [handle, r] : m_registrations) {
        // ungrab() needs the old key codes, and grab() overwrites them. A registration that fails
        // here stays in the map without key codes and is tried again at the next mapping change.
        const QList<quint8> before = r.keycodes;
        ungrab(r);
        if (!grab(r))
            TKLog::log("HOTKEYS::The hot key %@ was lost with the new keyboard mapping", r.id);
        else if (before != r.keycodes)
            TKLog::log("HOTKEYS::The hot key %@ moved to other keys with the new keyboard mapping", r.id);
    }
    // An entry left over for a key whose release does not arrive would make its next press count
    // as a repeat.
    m_down.clear();
    xcb_flush(m_connection);
}
