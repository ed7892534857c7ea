// Handing work to the main thread: from a worker thread it is queued there in the order of
// posting (with either policy) or waited for; on the main thread the policy decides between
// running before the call returns and queuing behind what is already queued.

#include "TKMainThread.h"
#include "TKRunLoopThread.h"

#include <QtTest>

#include <atomic>

class TestMainThread : public QObject {
    Q_OBJECT

private slots:
    void onTheMainThread_data()
    {
        QTest::addColumn<bool>("runNow");
        QTest::newRow("run now") << true;
        QTest::newRow("queue") << false;
    }
    void onTheMainThread()
    {
        QFETCH(bool, runNow);
        QVERIFY(TKMainThread::isCurrent());
        QStringList order;
        QMetaObject::invokeMethod(this, [&] { order << "queued before"; }, Qt::QueuedConnection);
        TKMainThread::post([&] { order << "posted"; },
                           runNow ? TKMainThread::MainThreadPolicy::RunNow : TKMainThread::MainThreadPolicy::Queue);
        order << "returned";
        QTRY_COMPARE(order.size(), 3);
        QCOMPARE(order, runNow ? QStringList({"posted", "returned", "queued before"})
                               : QStringList({"returned", "queued before", "posted"}));
        // Waiting on the main thread itself runs at once.
        bool ran = false;
        TKMainThread::runAndWait([&] { ran = true; });
        QVERIFY(ran);
    }

    void fromAWorkerThread()
    {
        TKRunLoopThread worker("TestMainThreadWorker");
        QThread* main = QThread::currentThread();
        std::atomic<bool> workerIsMain {true};
        std::atomic<bool> waitedOnMain {false};
        QStringList order; // touched on the main thread only
        QList<QThread*> threads;
        QVERIFY(worker.performAndWait([&] {
            workerIsMain = TKMainThread::isCurrent();
            TKMainThread::post([&] { order << "first"; threads << QThread::currentThread(); },
                               TKMainThread::MainThreadPolicy::RunNow);
            TKMainThread::post([&] { order << "second"; threads << QThread::currentThread(); },
                               TKMainThread::MainThreadPolicy::Queue);
        }));
        QVERIFY(!workerIsMain);
        QTRY_COMPARE(order, QStringList({"first", "second"}));
        QCOMPARE(threads, QList<QThread*>({main, main}));
        // A waiting hand-over returns only after the main thread ran it; the main thread
        // runs its loop meanwhile.
        QVERIFY(worker.post([&] {
            TKMainThread::runAndWait([&] { waitedOnMain = QThread::currentThread() == main; });
        }));
        QTRY_VERIFY(waitedOnMain.load());
        QVERIFY(worker.performAndWait([] {}));
        worker.stop();
    }
};

QTEST_GUILESS_MAIN(TestMainThread)
#include "tst_mainthread.moc"
