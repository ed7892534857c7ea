#include "TKFileLocker.h"
#include "TKFormat.h"
#include "TKLog.h"
#include "TKRunLoopThread.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// What the completions saw, in the order they ran (any thread).
class Journal {
public:
    void add(const QString& what)
    {
        QMutexLocker lock(&m_mutex);
        m_events << what;
    }
    QStringList events() const
    {
        QMutexLocker lock(&m_mutex);
        return m_events;
    }

private:
    mutable QMutex m_mutex;
    QStringList m_events;
};

// A thread with an event loop, driven from the test thread.
class Worker {
public:
    explicit Worker(const QString& name) : m_loop(name) { m_loop.start(); }
    QThread* thread() const { return m_loop.thread(); }
    template <typename F>
    void run(F f) { QVERIFY(m_loop.performAndWait(std::move(f))); }
    // Everything posted to the thread before this call has run.
    void flush() { run([] {}); }
    bool isLocked(const QString& path)
    {
        bool locked = false;
        run([&] { locked = TKFileLocker::instance().isFileLocked(path); });
        return locked;
    }
    void lock(const QString& path, TKFileLocker::Completion completion = {})
    {
        run([&] { TKFileLocker::instance().lockFile(path, completion); });
    }
    void unlock(const QString& path)
    {
        run([&] { TKFileLocker::instance().unlockFile(path); });
    }
    TKRunLoopThread& loop() { return m_loop; }

private:
    TKRunLoopThread m_loop;
};

// A thread object that never runs: "locked for it" means "locked by anyone".
QThread* nobody()
{
    static QThread* thread = new QThread;
    return thread;
}

TKFileLocker& locker()
{
    return TKFileLocker::instance();
}

} // namespace

class TestFileLocker : public QObject {
    Q_OBJECT

    std::unique_ptr<Worker> A, B, D;
    int m_serial = 0;

    // A path of its own for every use, so that tests never share a lock.
    QString uniquePath(const char* name)
    {
        return QStringLiteral("/locker-test/%1-%2/%3").arg(QString::fromLatin1(QTest::currentTestFunction())).arg(++m_serial).arg(QString::fromLatin1(name));
    }

    // A completion that notes its name, the thread it runs on and whether that thread
    // holds the file then; optionally unlocks at its end.
    TKFileLocker::Completion noting(Journal& journal, const QString& name, QThread* expectedThread, bool unlockAtEnd)
    {
        return [&journal, name, expectedThread, unlockAtEnd](const QString& path) {
            const bool onThread = QThread::currentThread() == expectedThread;
            const bool holds = !locker().isFileLocked(path) && locker().isFileLocked(path, nobody());
            journal.add(name + (onThread ? "" : " on wrong thread") + (holds ? "" : " without lock"));
            if (unlockAtEnd)
                locker().unlockFile(path);
        };
    }

private slots:
    void init()
    {
        A = std::make_unique<Worker>(QStringLiteral("TKLockerA"));
        B = std::make_unique<Worker>(QStringLiteral("TKLockerB"));
        D = std::make_unique<Worker>(QStringLiteral("TKLockerD"));
    }
    void cleanup()
    {
        A.reset();
        B.reset();
        D.reset();
    }

    void reentrantOnTheHoldingThread()
    {
        const QString p = uniquePath("a.m4a");
        A->lock(p);
        A->lock(p);
        QVERIFY(B->isLocked(p));
        A->unlock(p);
        QVERIFY(B->isLocked(p)); // still held after the first unlock
        A->unlock(p);
        QVERIFY(!B->isLocked(p));

        // lockFile on the holder runs the completion at once and raises the count.
        bool ranBeforeReturn = false;
        A->run([&] {
            locker().lockFile(p);
            bool ran = false;
            locker().lockFile(p, [&](const QString&) { ran = true; });
            ranBeforeReturn = ran;
            locker().unlockFile(p);
        });
        QVERIFY(ranBeforeReturn);
        QVERIFY(B->isLocked(p)); // one level left
        A->unlock(p);
        QVERIFY(!B->isLocked(p));
    }

    void handsOverInArrivalOrder()
    {
        const QString p = uniquePath("fifo.m4a");
        Journal journal;
        A->lock(p);
        B->lock(p, noting(journal, "B", B->thread(), false));
        D->lock(p, noting(journal, "D", D->thread(), false));
        QVERIFY(locker().waitToLock(p, B->thread()));
        QVERIFY(locker().waitToLock(p, D->thread()));
        B->flush();
        D->flush();
        QVERIFY(journal.events().isEmpty()); // nobody but A has the file yet

        A->unlock(p);
        QTRY_COMPARE(journal.events(), QStringList({"B"}));
        QVERIFY(A->isLocked(p));
        QVERIFY(!B->isLocked(p)); // B holds it now
        QVERIFY(D->isLocked(p));
        D->flush();
        QCOMPARE(journal.events(), QStringList({"B"})); // D still waits

        B->unlock(p);
        QTRY_COMPARE(journal.events(), QStringList({"B", "D"}));
        QVERIFY(B->isLocked(p));
        D->unlock(p);
        QVERIFY(!A->isLocked(p));
        QVERIFY(!B->isLocked(p));
        QVERIFY(!locker().waitToLock(p, B->thread()));
        QVERIFY(!locker().waitToLock(p, D->thread()));
    }

    // A request that has to wait may come from the main thread; its completion runs from
    // the main thread's event loop.
    void completionRunsOnTheMainThread()
    {
        const QString p = uniquePath("main.m4a");
        Journal journal;
        A->lock(p);
        locker().lockFile(p, noting(journal, "main", QThread::currentThread(), true));
        QVERIFY(journal.events().isEmpty());
        A->unlock(p);
        QTRY_COMPARE(journal.events(), QStringList({"main"}));
        QVERIFY(!A->isLocked(p));
    }

    // Also a plain QThread in exec() that is no TKRunLoopThread.
    void completionRunsOnAPlainQThread()
    {
        const QString p = uniquePath("plain.m4a");
        Journal journal;
        QThread plain;
        plain.start();
        QObject anchor;
        anchor.moveToThread(&plain);
        A->lock(p);
        QMetaObject::invokeMethod(&anchor, [&] { locker().lockFile(p, noting(journal, "plain", &plain, true)); },
                                  Qt::BlockingQueuedConnection);
        A->unlock(p);
        QTRY_COMPARE(journal.events(), QStringList({"plain"}));
        QVERIFY(!A->isLocked(p));
        plain.quit();
        QVERIFY(plain.wait(10000));
    }

    // A thread that ends while it waits, or after the file was handed to it but before
    // its completion ran: its request goes with it and the file is not stuck.
    void requestOfAnEndedThreadIsDropped_data()
    {
        QTest::addColumn<bool>("handedOver");
        QTest::newRow("still waiting") << false;
        QTest::newRow("handed over, completion not yet run") << true;
    }
    void requestOfAnEndedThreadIsDropped()
    {
        QFETCH(bool, handedOver);
        const QString p = uniquePath("ended.m4a");
        Journal journal;
        A->lock(p);
        QThread* gone = nullptr;
        {
            Worker temp(QStringLiteral("TKLockerTemp"));
            gone = temp.thread();
            temp.lock(p, noting(journal, "temp", temp.thread(), true));
            QVERIFY(locker().waitToLock(p, gone));
            B->lock(p, noting(journal, "B", B->thread(), true));
            if (handedOver) {
                QSemaphore busy, go;
                temp.loop().post([&] { busy.release(); go.acquire(); });
                QVERIFY(busy.tryAcquire(1, 10000));
                A->unlock(p); // to temp, whose completion waits behind the busy call
                QVERIFY(B->isLocked(p));
                QThread* stopper = QThread::create([&] { temp.loop().stop(); });
                stopper->start();
                QTRY_VERIFY(!temp.loop().post([] {})); // told to end
                go.release();
                QVERIFY(stopper->wait(10000));
                delete stopper;
            }
        }
        QVERIFY(!locker().waitToLock(p, gone));
        if (!handedOver)
            A->unlock(p);
        QTRY_COMPARE(journal.events(), QStringList({"B"}));
        QVERIFY(!A->isLocked(p));
    }

    void waitingThreadWithdrawsItsRequest()
    {
        const QString p = uniquePath("withdraw.m4a");
        Journal journal;
        TKLogCapture log;
        A->lock(p);
        B->lock(p, noting(journal, "B", B->thread(), false));
        B->unlock(p);
        QVERIFY(log.contains(QStringLiteral("FILES_EXT::Removed from lock queue file \"withdraw.m4a\" on thread 0x")));
        QVERIFY(log.contains(QStringLiteral(", unlock was called before file was locked in this thread")));
        QVERIFY(!locker().waitToLock(p, B->thread()));
        QVERIFY(B->isLocked(p)); // A keeps its lock
        A->unlock(p);
        B->flush();
        QVERIFY(journal.events().isEmpty()); // the withdrawn completion never runs
        QVERIFY(!B->isLocked(p));
        QVERIFY(!A->isLocked(p));
    }

    // The file was handed to B and B's completion was posted, but B unlocks before its
    // event loop ran it: the hand-over is withdrawn, the completion never runs, and the
    // file passes to the next waiter or becomes free.
    void unlockBeforePostedCompletionWithdrawsTheGrant_data()
    {
        QTest::addColumn<bool>("nextWaiter");
        QTest::newRow("file becomes free") << false;
        QTest::newRow("file passes to the next waiter") << true;
    }
    void unlockBeforePostedCompletionWithdrawsTheGrant()
    {
        QFETCH(bool, nextWaiter);
        const QString p = uniquePath("grant.m4a");
        Journal journal;
        TKLogCapture log;
        A->lock(p);
        B->lock(p, noting(journal, "B", B->thread(), true));
        if (nextWaiter)
            D->lock(p, noting(journal, "D", D->thread(), false));

        // Keep B busy so that the hand-over's completion cannot run yet; B unlocks first.
        QSemaphore busy, go, unlocked;
        B->loop().post([&] {
            busy.release();
            go.acquire();
            locker().unlockFile(p);
            unlocked.release();
        });
        QVERIFY(busy.tryAcquire(1, 10000));
        A->unlock(p); // hands over to B, posting B's completion behind the busy call
        QVERIFY(A->isLocked(p));
        QVERIFY(!locker().waitToLock(p, B->thread()));
        go.release();
        QVERIFY(unlocked.tryAcquire(1, 10000));
        B->flush(); // the posted completion has had its turn
        QVERIFY(log.contains(QStringLiteral("FILES_EXT::Removed from lock queue file \"grant.m4a\" on thread 0x")));
        if (nextWaiter) {
            QTRY_COMPARE(journal.events(), QStringList({"D"}));
            QVERIFY(A->isLocked(p));
            QVERIFY(B->isLocked(p));
            D->unlock(p);
        } else {
            QCOMPARE(journal.events(), QStringList());
        }
        QVERIFY(!A->isLocked(p));
        QVERIFY(!B->isLocked(p));
        QVERIFY(!D->isLocked(p));
        const QString performedOnB = TKFormat("FILES_EXT::Performed completion block for lock file \"%@\" on thread: %d",
                                              QStringLiteral("grant.m4a"), B->thread());
        QVERIFY(!log.lines().contains(performedOnB));
        if (nextWaiter)
            QVERIFY(log.lines().contains(TKFormat("FILES_EXT::Performed completion block for lock file \"%@\" on thread: %d",
                                                  QStringLiteral("grant.m4a"), D->thread())));
    }

    void unlockFromAnUninvolvedThreadIsIgnored()
    {
        const QString p = uniquePath("foreign.m4a");
        TKLogCapture log;
        A->lock(p);
        D->unlock(p); // D neither holds nor waits
        QVERIFY(log.contains(QStringLiteral("FILES_EXT::!!!")));
        QVERIFY(log.contains(QStringLiteral("FILES_EXT::!!!Try to unlock file \"foreign.m4a\"")));
        QVERIFY(B->isLocked(p)); // A's lock is untouched
        QVERIFY(D->isLocked(p));
        A->unlock(p);
        QVERIFY(!B->isLocked(p));

        log.clear();
        A->unlock(p); // nobody holds it now
        QVERIFY(log.contains(QStringLiteral("FILES_EXT::!!!Try to unlock not locked file")));
    }

    void logsLockingAndHandOver()
    {
        const QString p = uniquePath("log.m4a");
        TKLogCapture log;
        Journal journal;
        A->lock(p);
        QVERIFY(log.contains(QStringLiteral("FILES_EXT::Locked file \"log.m4a\" in thread 0x")));
        B->lock(p, noting(journal, "B", B->thread(), true));
        QVERIFY(log.contains(QStringLiteral("FILES_EXT::Added to lock queue file \"log.m4a\" on thread 0x")));
        QVERIFY(log.contains(QStringLiteral(", it was locked before in other thread")));
        A->unlock(p);
        QVERIFY(log.contains(QStringLiteral("FILES_EXT::Unlocked file \"log.m4a\" in thread 0x")));
        QTRY_VERIFY(log.contains(QStringLiteral("FILES_EXT::Performed completion block for lock file \"log.m4a\" on thread: 0x")));
        QCOMPARE(journal.events(), QStringList({"B"}));
    }

    void tryLockNeverQueues()
    {
        const QString p = uniquePath("try.m4a");
        A->lock(p);
        bool got = true;
        B->run([&] { got = locker().tryLockFile(p); });
        QVERIFY(!got);
        QVERIFY(!locker().waitToLock(p, B->thread()));
        A->unlock(p);
        QVERIFY(!A->isLocked(p)); // not handed to B: B left no request
        QVERIFY(!B->isLocked(p));

        // On a free file and on a file the caller holds: YES, and the count goes up.
        A->run([&] { got = locker().tryLockFile(p) && locker().tryLockFile(p); });
        QVERIFY(got);
        A->unlock(p);
        QVERIFY(B->isLocked(p));
        A->unlock(p);
        QVERIFY(!B->isLocked(p));
    }

    void isFileLockedCountsOnlyOtherThreads()
    {
        const QString p = uniquePath("who.m4a");
        QVERIFY(!A->isLocked(p));
        A->lock(p);
        QVERIFY(!A->isLocked(p));
        QVERIFY(B->isLocked(p));
        QVERIFY(D->isLocked(p));
        QVERIFY(locker().isFileLocked(p)); // the main thread
        QVERIFY(locker().isFileLocked(p, B->thread()));
        QVERIFY(!locker().isFileLocked(p, A->thread()));
        QVERIFY(!locker().isFileLocked(p, nullptr));
        QVERIFY(!locker().isFileLocked(QString()));
        A->unlock(p);
        QVERIFY(!B->isLocked(p));
    }

    void pathsNormalised_data()
    {
        QTest::addColumn<QString>("locked");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("same");
        QTest::newRow("leading slash added") << "locker-test/x/a.m4a" << "/locker-test/x/a.m4a" << true;
        QTest::newRow("leading slash kept") << "/locker-test/x/a.m4a" << "locker-test/x/a.m4a" << true;
        QTest::newRow("empty is root") << "" << "/" << true;
        QTest::newRow("case differs") << "/locker-test/x/A.m4a" << "/locker-test/x/a.m4a" << false;
        QTest::newRow("doubled slash") << "/locker-test//x/a.m4a" << "/locker-test/x/a.m4a" << false;
        QTest::newRow("trailing slash") << "/locker-test/x/" << "/locker-test/x" << false;
        QTest::newRow("dot component") << "/locker-test/./x/a.m4a" << "/locker-test/x/a.m4a" << false;
    }
    void pathsNormalised()
    {
        QFETCH(QString, locked);
        QFETCH(QString, asked);
        QFETCH(bool, same);
        A->lock(locked);
        QCOMPARE(B->isLocked(asked), same);
        // B waits for `asked` only when it names the same lock.
        Journal journal;
        B->lock(asked, noting(journal, "B", B->thread(), true));
        QCOMPARE(locker().waitToLock(asked, B->thread()), same);
        A->unlock(locked);
        if (same)
            QTRY_COMPARE(journal.events(), QStringList({"B"}));
        else
            QCOMPARE(journal.events(), QStringList({"B"})); // ran at once
        QVERIFY(!A->isLocked(asked));
        QVERIFY(!B->isLocked(locked));
    }

    void completionGetsTheNormalisedPath()
    {
        const QString p = uniquePath("norm.m4a");
        const QString bare = p.mid(1);
        QString seenNow, seenLater;
        A->run([&] {
            locker().lockFile(bare, [&](const QString& path) { seenNow = path; });
        });
        QCOMPARE(seenNow, p);
        std::atomic<bool> done{false};
        B->run([&] { locker().lockFile(bare, [&](const QString& path) { seenLater = path; locker().unlockFile(path); done = true; }); });
        A->unlock(bare);
        QTRY_VERIFY(done.load());
        QCOMPARE(seenLater, p);
    }

    void missingPathTakesNoLock()
    {
        TKLogCapture log;
        bool ran = false;
        QString seen = QStringLiteral("unset");
        A->run([&] {
            locker().lockFile(QString(), [&](const QString& path) { ran = true; seen = path; });
        });
        QVERIFY(ran);
        QVERIFY(seen.isNull());
        QVERIFY(!B->isLocked(QString()));
        QVERIFY(!B->isLocked(QStringLiteral("/")));
        A->unlock(QString()); // does nothing, logs nothing
        QVERIFY(!log.contains(QStringLiteral("FILES_EXT::")));
    }

    // Completions never run while the locker's own mutex is held: inside a completion,
    // another thread can use the locker without waiting for the completion to end.
    void completionsRunOutsideTheLockerMutex_data()
    {
        QTest::addColumn<bool>("viaHandOver");
        QTest::newRow("immediate in lockFile") << false;
        QTest::newRow("own second request in unlockFile") << true;
    }
    void completionsRunOutsideTheLockerMutex()
    {
        QFETCH(bool, viaHandOver);
        const QString p = uniquePath("mutex.m4a");
        const QString other = uniquePath("other.m4a");
        std::atomic<bool> otherThreadGotThrough{false};
        QStringList order;
        auto probe = [&](const QString&) {
            auto answered = std::make_shared<QSemaphore>();
            D->loop().post([answered, other] {
                locker().isFileLocked(other);
                locker().tryLockFile(other);
                locker().unlockFile(other);
                answered->release();
            });
            otherThreadGotThrough = answered->tryAcquire(1, 5000);
            order << QStringLiteral("second");
            locker().unlockFile(p);
        };
        if (!viaHandOver) {
            A->run([&] { locker().lockFile(p, probe); order << QStringLiteral("returned"); });
            QCOMPARE(order, QStringList({"second", "returned"})); // ran before lockFile returned
        } else {
            // X holds; A queues twice; the first completion unlocks, which hands the file
            // to A's own second request: that one runs at once, inside unlockFile.
            Worker X(QStringLiteral("TKLockerX"));
            X.lock(p);
            std::atomic<bool> firstDone{false};
            A->run([&] {
                locker().lockFile(p, [&](const QString& path) {
                    order << QStringLiteral("first");
                    locker().unlockFile(path);
                    order << QStringLiteral("first after unlock");
                    firstDone = true;
                });
                locker().lockFile(p, probe);
            });
            X.unlock(p);
            QTRY_VERIFY(firstDone.load());
            A->flush();
            QCOMPARE(order, QStringList({"first", "second", "first after unlock"}));
        }
        QVERIFY(otherThreadGotThrough.load());
        QVERIFY(!B->isLocked(p));
    }
};

QTEST_GUILESS_MAIN(TestFileLocker)
#include "tst_filelocker.moc"
