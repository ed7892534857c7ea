/*
 * Finds out when something can show a tray icon and says so once. start() queues one immediate
 * check, then leaves two sources running: the D-Bus registration signal and a 500 ms timer for the
 * X selection. All three paths end in found(), where m_seen lets only the first one through.
 */
#include "TrayHostWatcher.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
constexpr int kPollMs = 500;
} // namespace

TrayHostWatcher::TrayHostWatcher(QObject* parent)
    : QObject(parent)
{
    m_poll.setInterval(kPollMs);
    // The bus name has its own notice; only the X selection is polled.
    connect(&m_poll, &QTimer::timeout, this, [this] {
        if (xembedTrayExists())
            found();
    });
}

bool TrayHostWatcher::statusNotifierWatcherExists()
{
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    // Without a session bus the interface is null; a failed call gives a reply whose value() is
    // false.
    return bus && bus->isServiceRegistered(kWatcherService).value();
}

bool TrayHostWatcher::xembedTrayExists()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return false;
    xcb_connection_t* c = x11->connection();
    // The screen number comes from the display name, as it does for Qt's own tray code.
    int screen = 0;
    char* host = nullptr;
    int display = 0;
    // On success xcb allocates the host name and the caller frees it. A display of ":0.1" gives
    // screen 1, so the selection is _NET_SYSTEM_TRAY_S1.
    if (xcb_parse_display(nullptr, &host, &display, &screen))
        std::free(host);
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
    // The 1 asks for an existing atom only: a name no client has used yet answers XCB_ATOM_NONE.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(name.size()), name.constData()), nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

bool TrayHostWatcher::hostExists() const
{
    return statusNotifierWatcherExists() || xembedTrayExists();
}

void TrayHostWatcher::start()
{
    // A repeated start() keeps the first watcher, so the signal is connected once.
    if (!m_serviceWatcher) {
        m_serviceWatcher = new QDBusServiceWatcher(kWatcherService, QDBusConnection::sessionBus(),
                                                   QDBusServiceWatcher::WatchForRegistration, this);
        connect(m_serviceWatcher, &QDBusServiceWatcher::serviceRegistered, this, &TrayHostWatcher::found);
    }
    QTimer::singleShot(0, this, &TrayHostWatcher::check);
    m_poll.start();
}

void TrayHostWatcher::check()
{
    if (hostExists())
        found();
}

void TrayHostWatcher::found()
{
    if (m_seen)
        return;
    m_seen = true;
    m_poll.stop();
    emit hostAppeared();
}
