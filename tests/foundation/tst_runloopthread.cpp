#include "TKFileProcessingThread.h"
#include "TKRunLoopThread.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <pthread.h>
#include <time.h>
#include <vector>

namespace {

// The processor time a thread has used so far, read from outside without waking it.
double threadCpuSeconds(pthread_t thread)
{
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0)
        return -1;
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0)
        return -1;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

pthread_t pthreadOf(TKRunLoopThread& thread)
{
    pthread_t handle{};
    thread.performAndWait([&] { handle = pthread_self(); });
    return handle;
}

} // namespace

class TestRunLoopThread : public QObject {
    Q_OBJECT
private slots:
    void startsNamedAndRunning()
    {
        TKRunLoopThread loop(QStringLiteral("TKTestLoop"));
        QVERIFY(!loop.threadIsRun());
        QVERIFY(loop.thread() == nullptr);
        QVERIFY(loop.start());
        QVERIFY(loop.threadIsRun());
        QVERIFY(loop.thread() && loop.thread()->isRunning());
        QCOMPARE(loop.thread()->objectName(), QStringLiteral("TKTestLoop"));
        QVERIFY(loop.context() && loop.context()->thread() == loop.thread());
        QVERIFY(loop.start()); // a second start changes nothing
        char systemName[32] = {};
        QThread* seen = nullptr;
        bool onThread = false;
        QVERIFY(loop.performAndWait([&] {
            pthread_getname_np(pthread_self(), systemName, sizeof systemName);
            seen = QThread::currentThread();
            onThread = loop.isCurrentThread();
        }));
        QCOMPARE(QString::fromLatin1(systemName), QStringLiteral("TKTestLoop"));
        QCOMPARE(seen, loop.thread());
        QVERIFY(onThread);
        QVERIFY(!loop.isCurrentThread());
    }

    void firstPostStartsTheThread()
    {
        TKRunLoopThread loop(QStringLiteral("TKLazyLoop"));
        QSemaphore ran;
        QThread* seen = nullptr;
        QVERIFY(loop.post([&] { seen = QThread::currentThread(); ran.release(); }));
        QVERIFY(ran.tryAcquire(1, 10000));
        QCOMPARE(seen, loop.thread());
    }

    // Posts made one after the other, from any threads, run in the order of posting, each
    // after the one before it has returned.
    void postsRunInOrderFromTwoThreads()
    {
        TKRunLoopThread loop(QStringLiteral("TKOrderLoop"));
        QVERIFY(loop.start());
        QMutex orderMutex;  // makes "the order of posting" well defined across posters
        int ticket = 0;
        std::vector<int> ranOrder;
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        const int perThread = 500;
        auto poster = [&] {
            for (int i = 0; i < perThread; ++i) {
                QMutexLocker lock(&orderMutex);
                const int n = ticket++;
                loop.post([&, n] {
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    ranOrder.push_back(n); // only the loop thread touches it
                    running.fetch_sub(1);
                });
            }
        };
        QThread* a = QThread::create(poster);
        QThread* b = QThread::create(poster);
        a->start();
        b->start();
        QVERIFY(a->wait(20000));
        QVERIFY(b->wait(20000));
        delete a;
        delete b;
        QVERIFY(loop.performAndWait([] {})); // everything posted before has run
        QCOMPARE(int(ranOrder.size()), 2 * perThread);
        for (int i = 0; i < 2 * perThread; ++i)
            QCOMPARE(ranOrder[size_t(i)], i);
        QVERIFY(!overlapped);
    }

    // A slow first request delays the second, posted later from another thread: the second
    // starts only once the first has returned.
    void secondRequestWaitsForTheFirst()
    {
        TKRunLoopThread loop(QStringLiteral("TKSlowLoop"));
        QVERIFY(loop.start());
        QStringList events;
        QMutex eventsMutex;
        auto note = [&](const QString& e) { QMutexLocker l(&eventsMutex); events << e; };
        QSemaphore firstStarted, done;
        TKRunLoopThread other(QStringLiteral("TKPoster"));
        QVERIFY(other.performAndWait([&] {
            loop.post([&] {
                note("first begins");
                firstStarted.release();
                QThread::msleep(150);
                note("first ends");
            });
        }));
        QVERIFY(firstStarted.tryAcquire(1, 10000));
        loop.post([&] { note("second"); done.release(); }); // posted from the test thread
        QVERIFY(done.tryAcquire(1, 10000));
        QMutexLocker l(&eventsMutex);
        QCOMPARE(events, QStringList({"first begins", "first ends", "second"}));
    }

    void performAndWaitOnItsOwnThreadIsDirect()
    {
        TKRunLoopThread loop(QStringLiteral("TKNested"));
        int steps = 0;
        QVERIFY(loop.performAndWait([&] {
            ++steps;
            // Would deadlock if it were queued behind the running call.
            QVERIFY(loop.performAndWait([&] { ++steps; }));
            ++steps;
        }));
        QCOMPARE(steps, 3);
    }

    void stopJoinsAndRefusesLaterWork()
    {
        TKRunLoopThread loop(QStringLiteral("TKStopLoop"));
        QVERIFY(loop.start());
        QThread* t = loop.thread();
        loop.stop();
        QVERIFY(t->isFinished());
        std::atomic<bool> ran{false};
        QVERIFY(!loop.post([&] { ran = true; }));
        QVERIFY(!loop.performAndWait([&] { ran = true; }));
        QVERIFY(!loop.start());
        QVERIFY(!ran);
        loop.stop(); // twice is harmless

        TKRunLoopThread quick(QStringLiteral("TKQuickStop"));
        QVERIFY(quick.start());
        quick.stop(); // right after start: must not hang
        QVERIFY(quick.thread()->isFinished());
    }

    // The request running at stop finishes; those not yet started are dropped, and a
    // caller waiting for one of them is released rather than left hanging.
    void stopDropsQueuedWorkAndReleasesWaiters()
    {
        TKRunLoopThread loop(QStringLiteral("TKDropLoop"));
        QVERIFY(loop.start());
        QSemaphore busy, release;
        std::atomic<bool> firstFinished{false}, queuedRan{false};
        loop.post([&] {
            busy.release();
            release.acquire();
            firstFinished = true;
        });
        QVERIFY(busy.tryAcquire(1, 10000));
        loop.post([&] { queuedRan = true; });
        std::atomic<int> waitResult{-1};
        QThread* waiter = QThread::create([&] { waitResult = loop.performAndWait([&] { queuedRan = true; }) ? 1 : 0; });
        waiter->start();
        QThread::msleep(50); // let the waiter queue its call
        QThread* stopper = QThread::create([&] { loop.stop(); });
        stopper->start();
        QTRY_VERIFY(!loop.post([] {})); // stop() has been called (the loop is told to end)
        release.release();
        QVERIFY(stopper->wait(10000));
        QVERIFY(waiter->wait(10000));
        delete stopper;
        delete waiter;
        QVERIFY(firstFinished);
        QVERIFY(!queuedRan);
        QCOMPARE(waitResult.load(), 0);
    }

    void threadContextLivesInItsThread()
    {
        TKThreadContext* mainContext = TKThreadContext::current();
        QVERIFY(mainContext);
        QCOMPARE(mainContext->thread(), QThread::currentThread());
        QCOMPARE(TKThreadContext::current(), mainContext);

        TKRunLoopThread loop(QStringLiteral("TKContextLoop"));
        TKThreadContext* workerContext = nullptr;
        QVERIFY(loop.performAndWait([&] { workerContext = TKThreadContext::current(); }));
        QCOMPARE(static_cast<QObject*>(workerContext), loop.context());
        QCOMPARE(workerContext->thread(), loop.thread());

        // Posting to the main thread's context runs in the main thread's event loop.
        QThread* ranOn = nullptr;
        QVERIFY(loop.performAndWait([&] { mainContext->post([&] { ranOn = QThread::currentThread(); }); }));
        QVERIFY(ranOn == nullptr); // not before the main loop runs
        QTRY_COMPARE(ranOn, QThread::currentThread());

        // A plain QThread in exec(): its context goes away when the thread ends.
        QThread plain;
        plain.setObjectName(QStringLiteral("TKPlain"));
        plain.start();
        QObject anchor;
        anchor.moveToThread(&plain);
        QPointer<TKThreadContext> plainContext;
        QMetaObject::invokeMethod(&anchor, [&] { plainContext = TKThreadContext::current(); }, Qt::BlockingQueuedConnection);
        QVERIFY(plainContext);
        QCOMPARE(plainContext->thread(), &plain);
        std::atomic<bool> ranOnPlain{false};
        plainContext->post([&] { ranOnPlain = QThread::currentThread() == &plain; });
        QTRY_VERIFY(ranOnPlain);
        plain.quit();
        QVERIFY(plain.wait(10000));
        QVERIFY(plainContext.isNull());
    }

    void fileProcessingThreadRunsAPostRightAfterInstance()
    {
        TKFileProcessingThread& fpt = TKFileProcessingThread::instance();
        QVERIFY(fpt.threadIsRun());
        QVERIFY(fpt.thread() && fpt.thread()->isRunning());
        QCOMPARE(fpt.thread()->objectName(), QStringLiteral("TKFileProcessingThread"));
        QCOMPARE(&TKFileProcessingThread::instance(), &fpt);
        QSemaphore ran;
        QThread* seen = nullptr;
        QVERIFY(fpt.post([&] { seen = QThread::currentThread(); ran.release(); }));
        QVERIFY(ran.tryAcquire(1, 10000));
        QCOMPARE(seen, fpt.thread());
        QVERIFY(!fpt.isCurrentThread());
    }

    void idleThreadUsesNoProcessorTime_data()
    {
        QTest::addColumn<bool>("fileProcessingThread");
        QTest::newRow("TKRunLoopThread") << false;
        QTest::newRow("TKFileProcessingThread") << true;
    }
    void idleThreadUsesNoProcessorTime()
    {
        QFETCH(bool, fileProcessingThread);
        TKRunLoopThread own(QStringLiteral("TKIdleLoop"));
        TKRunLoopThread& loop = fileProcessingThread ? TKFileProcessingThread::instance().runLoopThread() : own;
        QVERIFY(loop.start());
        const pthread_t handle = pthreadOf(loop);
        QThread::msleep(50); // let the wake-up of that call settle
        const double before = threadCpuSeconds(handle);
        QVERIFY(before >= 0);
        QThread::msleep(500);
        const double after = threadCpuSeconds(handle);
        QVERIFY(after >= before);
        // A polling loop would burn most of the half second; a sleeping one next to nothing.
        QVERIFY2(after - before < 0.02, qPrintable(QString::number(after - before)));
    }

    // stop() with a deadline on the main thread: a worker blocked in a call to the main
    // thread completes and the thread ends; a worker busy beyond the deadline is left
    // running (false) and a later stop() ends it.
    void stopWithADeadline_data()
    {
        QTest::addColumn<bool>("blockedOnMain");
        QTest::newRow("worker blocked on the main thread") << true;
        QTest::newRow("worker busy beyond the deadline") << false;
    }
    void stopWithADeadline()
    {
        QFETCH(bool, blockedOnMain);
        TKRunLoopThread loop(QStringLiteral("TKDeadlineLoop"));
        QVERIFY(loop.start());
        QSemaphore inside, release;
        std::atomic<bool> mainRan{false}, finished{false};
        loop.post([&] {
            inside.release();
            if (blockedOnMain)
                QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { mainRan = true; }, Qt::BlockingQueuedConnection);
            else
                release.acquire();
            finished = true;
        });
        QVERIFY(inside.tryAcquire(1, 10000));
        if (blockedOnMain) {
            QVERIFY(loop.stop(20000));
            QVERIFY(mainRan);
            QVERIFY(finished);
            QVERIFY(loop.thread()->isFinished());
            return;
        }
        QVERIFY(!loop.stop(100));
        QVERIFY(loop.thread()->isRunning());
        QVERIFY(!finished);
        QVERIFY(!loop.post([] {})); // stopped all the same
        release.release();
        QVERIFY(loop.stop(20000));
        QVERIFY(finished);
        QVERIFY(loop.thread()->isFinished());
    }

    void twoLoopThreadsAreIndependent()
    {
        TKRunLoopThread first(QStringLiteral("TKFirst")), second(QStringLiteral("TKSecond"));
        QVERIFY(first.start() && second.start());
        QVERIFY(first.thread() != second.thread());
        QSemaphore inFirst, release;
        first.post([&] { inFirst.release(); release.acquire(); }); // first is busy
        QVERIFY(inFirst.tryAcquire(1, 10000));
        bool secondRan = false;
        QVERIFY(second.performAndWait([&] { secondRan = true; }));
        QVERIFY(secondRan);
        release.release();
        first.stop();
        QVERIFY(second.performAndWait([] {}));
    }

    void cleanupTestCase() { TKFileProcessingThread::instance().stop(); }
};

QTEST_GUILESS_MAIN(TestRunLoopThread)
#include "tst_runloopthread.moc"
