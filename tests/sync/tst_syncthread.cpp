/*
 * Checks the shared TKSyncThread by posting closures to it and looking at where, when and in what
 * order they ran. The tests use the same instance and queue, so each waits for its own work before
 * its locals go away. Closures hand results back through captured references, with performAndWait
 * or an atomic flag marking completion.
 */
#include "TKFileProcessingThread.h"
#include "TKSyncThread.h"

#include <QThread>
#include <QtTest>
#include <atomic>
#include <ctime>
#include <pthread.h>

class TestSyncThread : public QObject {
    Q_OBJECT
private slots:
    void runsOnItsOwnThreadInOrder()
    {
        TKSyncThread& sync = TKSyncThread::instance();
        QVERIFY(sync.threadIsRun());
        QVERIFY(sync.thread());
        QVERIFY(sync.thread() != QThread::currentThread());
        QVERIFY(sync.thread() != TKFileProcessingThread::instance().thread());
        QCOMPARE(sync.thread()->objectName(), QStringLiteral("TKSyncThread"));
        QList<int> order;
        QThread* ranOn = nullptr;
        for (int i = 0; i < 5; ++i)
            QVERIFY(sync.post([&order, &ranOn, i] { order << i; ranOn = QThread::currentThread(); }));
        // Acts as a barrier: the five closures hold references to order and ranOn, which may be
        // read only once the queue has passed them.
        QVERIFY(sync.performAndWait([] {}));
        QCOMPARE(order, (QList<int>{0, 1, 2, 3, 4}));
        QCOMPARE(ranOn, sync.thread());
    }

    // A folder switch handed over from the file-processing thread, which waits for it, runs
    // after the pass that is running.
    void switchWaitsBehindAPass()
    {
        TKSyncThread& sync = TKSyncThread::instance();
        std::atomic<bool> passRunning{false};
        QStringList events;
        QMutex m;
        sync.post([&] {
            passRunning = true;
            QThread::msleep(200);
            QMutexLocker l(&m);
            events << "pass";
            passRunning = false;
        });
        // The switch may be posted only once the pass is running; otherwise it could be queued
        // first and the order would prove nothing.
        QTRY_VERIFY(passRunning.load());
        std::atomic<bool> done{false};
        TKFileProcessingThread::instance().post([&] {
            TKSyncThread::instance().performAndWait([&] { QMutexLocker l(&m); events << "switch"; });
            done = true;
        });
        QTRY_VERIFY(done.load());
        QCOMPARE(events, (QStringList{"pass", "switch"}));
    }

    void idleThreadUsesNoProcessorTime()
    {
        TKSyncThread& sync = TKSyncThread::instance();
        clockid_t clock {};
        pthread_t handle {};
        // pthread_self() names the calling thread, so it must run on the sync thread to select
        // that thread's processor clock.
        sync.performAndWait([&] { handle = pthread_self(); });
        QCOMPARE(pthread_getcpuclockid(handle, &clock), 0);
        timespec before {}, after {};
        clock_gettime(clock, &before);
        QThread::msleep(500);
        clock_gettime(clock, &after);
        // The nanosecond difference may be negative: from 3 s 999000000 ns to 4 s 1000000 ns gives
        // 1 - 0.998 = 0.002 s.
        const double used = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
        QVERIFY2(used < 0.01, qPrintable(QString::number(used)));
    }
};

QTEST_GUILESS_MAIN(TestSyncThread)
#include "tst_syncthread.moc"
