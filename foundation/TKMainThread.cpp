/*
 * Both hand-off functions compare the calling thread with the application object's thread, then
 * either call the work directly or give it to Qt's event queue.
 */
#include "TKMainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace TKMainThread {

bool isCurrent()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void post(std::function<void()> fn, MainThreadPolicy onMainThread)
{
    if (!fn)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || (onMainThread == MainThreadPolicy::RunNow && QThread::currentThread() == app->thread())) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void runAndWait(std::function<void()> fn)
{
    if (!fn)
        return;
    // A blocking queued call to the caller's own thread would deadlock, so the main thread calls
    // the work directly.
    if (isCurrent()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::BlockingQueuedConnection);
}

} // namespace TKMainThread
