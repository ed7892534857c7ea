#pragma once
// Watches for a tray host: a StatusNotifierWatcher on the session bus, or an owner of the X
// tray selection (_NET_SYSTEM_TRAY_S<screen>) on the X server the application runs on.
//
// Qt decides once per process whether the StatusNotifierItem path is available, at the first
// use of QSystemTrayIcon, so the application creates its tray icon only after this watcher
// has seen a host. The X selection has no change notice we can hear through Qt, so it is
// polled while no host is known. Main thread only.

#include <QObject>
#include <QTimer>

class QDBusServiceWatcher;

class TrayHostWatcher : public QObject {
    Q_OBJECT
public:
    explicit TrayHostWatcher(QObject* parent = nullptr);

    // Whether a host exists now.
    bool hostExists() const;
    static bool statusNotifierWatcherExists();
    // Always false when the application does not run on X11.
    static bool xembedTrayExists();

    // Starts watching; hostAppeared is emitted once, when a host is first seen (at once, from
    // the event loop, when one exists already).
    void start();

signals:
    void hostAppeared();

private:
    void check();
    void found();

    QDBusServiceWatcher* m_serviceWatcher = nullptr;
    QTimer m_poll;
    bool m_seen = false;
};
