#pragma once
// Hot keys on an X server: each chord is grabbed on the root window, once as it stands and
// once each with CapsLock, NumLock (Mod2) and both, so that a lit lock key does not hide it.
// The grabs follow the keyboard mapping and are released on removal and at destruction.
// Either on Qt's own X connection (the xcb platform), read through a native event filter,
// or on a connection of its own, read on the main thread through a socket notifier.

#include "HotKeyService.h"

#include <QAbstractNativeEventFilter>
#include <QList>
#include <QObject>

#include <map>

struct xcb_connection_t;
struct _XCBKeySymbols;
class QSocketNotifier;

class X11HotKeys : public QObject, public HotKeyService, public QAbstractNativeEventFilter {
public:
    // On the connection of Qt's xcb platform; null under another platform.
    static std::unique_ptr<X11HotKeys> onApplicationConnection();
    // On a connection of its own to `display` (empty: $DISPLAY); null when the server cannot
    // be reached.
    static std::unique_ptr<X11HotKeys> onOwnConnection(const QByteArray& display = {});
    ~X11HotKeys() override;

    Handle registerHotKey(const QString& id, const QString& description, const QKeyCombination& chord,
                          std::function<void()> handler) override;
    void unregisterHotKey(Handle handle) override;

    // The key codes grabbed for a registration under the current keyboard mapping.
    QList<quint8> keycodes(Handle handle) const;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    struct Registration {
        QString id;
        uint32_t keysym = 0;
        uint16_t modifiers = 0;
        std::function<void()> handler;
        QList<quint8> keycodes;
    };

    X11HotKeys(xcb_connection_t* connection, int screen, bool own);
    // Grabs every key code of the keysym in all lock variants; on any refusal releases what
    // it took and answers false.
    bool grab(Registration& r);
    void ungrab(Registration& r);
    // One event of the connection (an xcb_generic_event_t): whether it was ours.
    bool handleEvent(const void* message);
    void readOwnConnection();
    void mappingChanged();

    xcb_connection_t* m_connection = nullptr;
    bool m_own = false;
    uint32_t m_root = 0;
    _XCBKeySymbols* m_keySymbols = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    std::map<Handle, Registration> m_registrations;
    Handle m_nextHandle = 1;
    bool m_regrabQueued = false;
    // Auto-repeat: the keys held down since their press, and the time of each key's last
    // release (a repeat arrives as a release and a press of the same time).
    QList<quint8> m_down;
    std::map<quint8, uint32_t> m_releasedAt;
};
