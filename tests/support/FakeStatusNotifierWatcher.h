#pragma once
// A StatusNotifierWatcher for tests, on the test services' private session bus: it owns
// "org.kde.StatusNotifierWatcher", says a host is registered, records the items that
// register, reads an item's icon pixmap and sends it Activate, as a desktop panel would.
//
// It runs on a thread of its own with its own bus connection: the item it talks to is served
// by the test's main thread, so a call made from that thread would wait for itself. The
// calls below wait while running the calling thread's events.

#include <QImage>
#include <QString>
#include <QStringList>
#include <QThread>

class FakeStatusNotifierWatcherWorker;

class FakeStatusNotifierWatcher {
public:
    FakeStatusNotifierWatcher();
    ~FakeStatusNotifierWatcher();
    FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
    FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

    // Whether it owns the watcher name.
    bool isRunning() const;
    // The registered items' bus names, in registration order.
    QStringList items() const;
    // The largest icon pixmap of the first registered item; null when there is none or the
    // call fails within the time-out.
    QImage iconPixmap(int timeoutMs = 5000);
    // A click on the first item at a screen point (the call is not waited for).
    void activate(int x, int y);

private:
    QThread m_thread;
    FakeStatusNotifierWatcherWorker* m_worker = nullptr;
};
