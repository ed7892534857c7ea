/*
 * Checks helpers for non-owning lists, deferred blocks, index paths, path strings and images, with
 * each test slot covering one behaviour. A slot that has a matching _data slot runs once per table
 * row. The class has no data members: each slot builds its own lists, images and threads and
 * relies on no other slot having run. Queued work reaches the main thread only while a QTRY_ macro
 * or QTest::qWait turns its event loop, so checks placed before such a wait see the state before
 * delivery. Work on a second thread goes through LoopThread and reports back through atomics and
 * semaphores.
 */
#include "NSImagePlus.h"
#include "NSIndexPathPlus.h"
#include "NSMutableArrayPlus.h"
#include "NSObjectPlus.h"
#include "NSStringPlus.h"
#include "TKIndexPath.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageReader>
#include <QPainter>
#include <QSemaphore>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// List element told apart by address: the lists under test hold pointers, and the name serves only
// to show which elements were visited and in what order.
struct Listener {
    explicit Listener(QString n) : name(std::move(n)) {}
    QString name;
};

// A thread running its own event loop, with an object living on it to post work to.
class LoopThread {
public:
    LoopThread()
    {
        m_thread.start();
        // Created without a parent because Qt refuses to move an object that has one. The QThread
        // object itself lives on the thread that created it, so posting to m_thread would run the
        // work there instead.
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
    }
    ~LoopThread()
    {
        // Deletes the context on its own thread and waits for that. Queued calls are delivered in
        // order, so blocks posted earlier have run by the time this returns. Destroying a
        // LoopThread from its own thread would deadlock here.
        QMetaObject::invokeMethod(m_context, [c = m_context] { delete c; }, Qt::BlockingQueuedConnection);
        // The thread has to end before m_thread is destroyed, because Qt aborts the program when a
        // running QThread is destroyed.
        m_thread.quit();
        m_thread.wait();
    }
    // Returns before fn runs. Whatever fn captures by reference must therefore live until the test
    // has seen it finish, which is why the callers wait on a semaphore or a flag.
    template <typename Fn>
    void post(Fn fn) { QMetaObject::invokeMethod(m_context, std::move(fn), Qt::QueuedConnection); }
    QThread* thread() { return &m_thread; }

private:
    QThread m_thread;
    QObject* m_context = nullptr;
};

// Packs a list into the compact form used by the move table, so a list of "b", "c", "a" compares
// as "bca".
QString letters(const QList<QString>& list)
{
    return list.join(QString());
}

// The reverse of letters(): one element for each character, and an empty list for empty text,
// which lets the empty-list rows go through the same code as the others.
QList<QString> listOf(const QString& text)
{
    QList<QString> list;
    for (QChar c : text)
        list << QString(c);
    return list;
}

// Bitwise CRC-32 in the reflected form PNG uses for its chunks: the register starts with all bits
// set and is complemented at the end.
quint32 crc32(const QByteArray& data)
{
    quint32 crc = 0xffffffffu;
    for (char ch : data) {
        // The cast matters where char is signed: 0x89 would otherwise be sign-extended and flip
        // the upper 24 bits as well.
        crc ^= quint8(ch);
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is mixed in only when the bit shifted out is 1.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Red grows to the right and green downwards while blue stays at 128, so each corner has its own
// colour and a cropped or mirrored result shows up. Integer division keeps the maximum below 255:
// with w = 40 the last column has red 39 * 255 / 40 = 248.
QImage gradient(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, 128));
    return image;
}

} // namespace

// Qt Test finds the tests through the private slots that moc records and pairs them with their
// tables by name. Renaming a test without its _data slot would leave its QFETCH calls without
// data.
class TestCategories : public QObject {
    Q_OBJECT

private slots:
    // ---- Lists that do not own their elements ----

    void weakArrayDoesNotOwn()
    {
        auto listener = std::make_shared<Listener>(QStringLiteral("a"));
        // Observes the lifetime without adding to the use count, so the count of 1 below shows
        // that the list took no share.
        std::weak_ptr<Listener> watch = listener;
        auto list = NSMutableArrayPlus::mutableArrayUsingWeakReferences<Listener>();
        list.add(listener.get());
        QCOMPARE(listener.use_count(), 1);
        QVERIFY(list.contains(listener.get()));
        QCOMPARE(list.remove(listener.get()), size_t(1));
        QVERIFY(!watch.expired()); // removing does not end it
        QVERIFY(list.isEmpty());
        list.add(listener.get());
        // The entry is still in the list when its target dies. From here on the test looks only at
        // watch and does not read the entry back.
        listener.reset();
        QVERIFY(watch.expired()); // holding it did not keep it
    }

    void weakArrayRemovesEveryEntry()
    {
        Listener a(QStringLiteral("a")), b(QStringLiteral("b"));
        auto list = NSMutableArrayPlus::mutableArrayUsingWeakReferencesWithCapacity<Listener>(8);
        QCOMPARE(list.count(), size_t(0));
        list.add(&a);
        list.add(&b);
        list.add(&a);
        // A null is ignored while a repeated pointer is kept: four calls to add leave three
        // entries, a, b, a.
        list.add(nullptr);
        QCOMPARE(list.count(), size_t(3));
        QCOMPARE(list.indexOf(&b), std::ptrdiff_t(1));
        // Takes out both entries for a and returns how many went, leaving b alone at index 0. An
        // index past the end then reads as nullptr.
        QCOMPARE(list.remove(&a), size_t(2));
        QCOMPARE(list.count(), size_t(1));
        QCOMPARE(list.objectAtIndex(0), &b);
        QVERIFY(list.objectAtIndex(1) == nullptr);
        QCOMPARE(list.indexOf(&a), std::ptrdiff_t(-1));
        // b is still listed, so it is refused; a was removed above, so it is accepted, giving b,
        // a. The insert that follows does not look for duplicates and yields a, b, a.
        QVERIFY(!list.addUnique(&b));
        QVERIFY(list.addUnique(&a));
        list.insert(&a, 0);
        QCOMPARE(list.allObjects(), (std::vector<Listener*>{&a, &b, &a}));
    }

    // A listener may remove others (or itself) while the list is being walked: a removed
    // listener is not called any more, one added meanwhile waits for the next walk.
    void weakArrayForEachWhileChanging()
    {
        Listener a(QStringLiteral("a")), b(QStringLiteral("b")), c(QStringLiteral("c")), d(QStringLiteral("d"));
        TKWeakArray<Listener> list;
        list.add(&a);
        list.add(&b);
        list.add(&c);
        QStringList called;
        // The first call turns a, b, c into c, d. A walk that simply went on with index 1 would
        // then skip c and call d, whereas the expected order is a, c.
        list.forEach([&](Listener* l) {
            called << l->name;
            if (l == &a) {
                list.remove(&a);
                list.remove(&b);
                list.add(&d);
            }
        });
        QCOMPARE(called, (QStringList{"a", "c"}));
        QCOMPARE(list.allObjects(), (std::vector<Listener*>{&c, &d}));
    }

    // The target index names a gap in the list as it was before the move: the element goes in
    // front of whatever stood there. Moving 0 to 3 in "abcd" puts a before d and gives "bcad", so
    // a forward move lands at to - 1.
    void move_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QString>("after");
        QTest::addColumn<bool>("result");
        QTest::newRow("0 to 3") << "abcd" << 0 << 3 << "bcad" << true;
        QTest::newRow("0 to 4") << "abcd" << 0 << 4 << "bcda" << true;
        // A target past the end counts as the end: 99 is cut to 4, which gives the same result as
        // the row above.
        QTest::newRow("0 past the end") << "abcd" << 0 << 99 << "bcda" << true;
        QTest::newRow("3 to 0") << "abcd" << 3 << 0 << "dabc" << true;
        QTest::newRow("2 to 1") << "abcd" << 2 << 1 << "acbd" << true;
        QTest::newRow("1 to 2, no change") << "abcd" << 1 << 2 << "abcd" << true;
        QTest::newRow("to itself") << "abcd" << 2 << 2 << "abcd" << true;
        QTest::newRow("last to the end") << "abcd" << 3 << 4 << "abcd" << true;
        // The failing rows fix the order of the checks. The target is cut to the count first, then
        // equality with from means success, and only then must from be a valid index. So 4 to 9
        // becomes 4 to 4 and succeeds, while 5 to 5 becomes 5 to 4 and fails.
        QTest::newRow("from past the end") << "abcd" << 4 << 2 << "abcd" << false;
        QTest::newRow("from and to past the end") << "abcd" << 5 << 5 << "abcd" << false;
        QTest::newRow("from the end to past it") << "abcd" << 4 << 9 << "abcd" << true;
        QTest::newRow("empty list") << "" << 0 << 0 << "" << true;
        QTest::newRow("empty list, from 1") << "" << 1 << 0 << "" << false;
    }
    void move()
    {
        QFETCH(QString, before);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QString, after);
        QFETCH(bool, result);

        QList<QString> list = listOf(before);
        QCOMPARE(NSMutableArrayPlus::moveObjectFromIndex(list, size_t(from), size_t(to)), result);
        QCOMPARE(letters(list), after);

        // The same on a list of move-only elements and on a non-owning list.
        std::vector<std::unique_ptr<QString>> owned;
        // unique_ptr elements cannot be copied, so this part compiles only as long as the helper
        // moves elements instead of copying them.
        for (const QString& s : listOf(before))
            owned.push_back(std::make_unique<QString>(s));
        QCOMPARE(NSMutableArrayPlus::moveObjectFromIndex(owned, size_t(from), size_t(to)), result);
        QString ownedLetters;
        for (const auto& p : owned)
            ownedLetters += *p;
        QCOMPARE(ownedLetters, after);

        std::vector<Listener> storage;
        for (const QString& s : listOf(before))
            storage.emplace_back(s);
        // Filled only once storage is complete: growing the vector may relocate its Listeners and
        // would leave the collected addresses stale.
        TKWeakArray<Listener> weak;
        for (Listener& l : storage)
            weak.add(&l);
        QCOMPARE(NSMutableArrayPlus::moveObjectFromIndex(weak, size_t(from), size_t(to)), result);
        QString weakLetters;
        for (Listener* l : weak)
            weakLetters += l->name;
        QCOMPARE(weakLetters, after);
    }

    // ---- Blocks later and on the main thread ----

    void afterDelayOnMainThread()
    {
        int runs = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 ranAfter = -1;
        // The delay is in seconds. The block refers to locals of this slot, which stay valid
        // because the slot waits below for the run.
        NSObjectPlus::performAfterDelay(0.2, [&] {
            ++runs;
            ranAfter = clock.elapsed();
        });
        QCOMPARE(runs, 0); // the caller goes on at once
        QTRY_COMPARE_WITH_TIMEOUT(runs, 1, 5000);
        // The bound sits below the nominal 200 ms because a coarse Qt timer may fire up to 5%
        // early, here at about 190 ms.
        QVERIFY2(ranAfter >= 150, qPrintable(QString::number(ranAfter)));
        // Longer than the delay itself, so a repeating timer would have fired again by now.
        QTest::qWait(300);
        QCOMPARE(runs, 1); // once
    }

    void afterDelayNegativeRunsSoon()
    {
        int runs = 0;
        NSObjectPlus::performAfterDelay(-1.0, [&] { ++runs; });
        // NaN compares false with everything, so a test for negative values alone would let it
        // through. Both calls count as no delay, yet the blocks still wait for the event loop,
        // hence the 0 below.
        NSObjectPlus::performAfterDelay(std::nan(""), [&] { ++runs; });
        QCOMPARE(runs, 0);
        QTRY_COMPARE_WITH_TIMEOUT(runs, 2, 5000);
    }

    void afterDelayOnCallingThread()
    {
        LoopThread worker;
        std::atomic<QThread*> ranOn{nullptr};
        // The helper is called from inside a block already running on the worker, which makes the
        // worker the calling thread. The pointer is atomic because it is written there and polled
        // here, and it doubles as the sign that the block has run.
        worker.post([&] { NSObjectPlus::performAfterDelay(0.05, [&] { ranOn = QThread::currentThread(); }); });
        QTRY_VERIFY_WITH_TIMEOUT(ranOn.load() != nullptr, 5000);
        QCOMPARE(ranOn.load(), worker.thread());
    }

    void afterDelayDroppedWithContext()
    {
        int runs = 0;
        auto* context = new QObject;
        NSObjectPlus::performAfterDelay(context, 0.05, [&] { ++runs; });
        // Control has not been back to the event loop since the request, so the context is gone
        // before the block could have run. The 200 ms wait then outlasts the 50 ms delay.
        delete context;
        QTest::qWait(200);
        QCOMPARE(runs, 0);
    }

    void afterDelayReleasesBlock()
    {
        auto token = std::make_shared<int>(1);
        std::weak_ptr<int> watch = token;
        bool ran = false;
        NSObjectPlus::performAfterDelay(0.01, [token, &ran] { ran = true; });
        // Leaves the copy captured by the block as the only owner, so watch now reports how long
        // the block itself is kept.
        token.reset();
        QVERIFY(!watch.expired()); // the copy is held until it has run
        QTRY_VERIFY_WITH_TIMEOUT(ran, 5000);
        // A separate wait, because the flag is set while the block is still executing and its
        // captures can be released only after that.
        QTRY_VERIFY_WITH_TIMEOUT(watch.expired(), 5000);
    }

    // The block runs on the main thread, then the completion on the calling thread; the
    // caller does not wait for the main thread, and both copies are released afterwards.
    void mainThreadWithCompletion()
    {
        LoopThread worker;
        QThread* mainThread = QThread::currentThread();
        QSemaphore returned;
        std::atomic<QThread*> blockThread{nullptr}, completionThread{nullptr};
        std::atomic<int> step{0};
        std::atomic<bool> blockRanBeforeReturn{false};
        auto token = std::make_shared<int>(7);
        std::weak_ptr<int> watch = token;

        // Mutable so that the worker can drop its own copy of token; a captured copy is const
        // otherwise.
        worker.post([&, token]() mutable {
            NSObjectPlus::performBlockOnMainThread(
                [&, token] {
                    blockThread = QThread::currentThread();
                    step = 1;
                },
                [&, token] {
                    completionThread = QThread::currentThread();
                    // Moves on to 2 only if the block has already set 1, so a final value of 2
                    // proves the order as well as both runs.
                    if (step == 1)
                        step = 2;
                });
            // Read while the main thread is still blocked on the semaphore and handles no events.
            // A value other than 0 would mean that the block ran on the worker or that the call
            // waited for it.
            blockRanBeforeReturn = step.load() != 0;
            token.reset();
            returned.release();
        });
        // With the worker's copy also reset, the two blocks are the last owners, and watch expires
        // only when both have been released.
        token.reset();
        // The main thread takes no events until the call has returned on the worker.
        QVERIFY(returned.tryAcquire(1, 10000));
        QVERIFY(!blockRanBeforeReturn);
        QTRY_COMPARE_WITH_TIMEOUT(step.load(), 2, 5000);
        QCOMPARE(blockThread.load(), mainThread);
        QCOMPARE(completionThread.load(), worker.thread());
        QTRY_VERIFY_WITH_TIMEOUT(watch.expired(), 5000);
    }

    void mainThreadMissingBlockOrCompletion()
    {
        LoopThread worker;
        std::atomic<int> runs{0};
        QSemaphore done;
        worker.post([&] {
            // A request needs both parts: if either one is missing, neither the block nor the
            // completion runs.
            NSObjectPlus::performBlockOnMainThread(nullptr, [&] { ++runs; });
            NSObjectPlus::performBlockOnMainThread([&] { ++runs; }, nullptr);
            done.release();
        });
        QVERIFY(done.tryAcquire(1, 10000));
        // Both calls have returned by now; the wait gives anything they might have queued for the
        // main thread a chance to run and be counted.
        QTest::qWait(100);
        QCOMPARE(runs.load(), 0);
    }

    void mainThreadFromMainThread()
    {
        QStringList order;
        // Called on the main thread, the block is still queued and not run in place, so "returned"
        // comes first. A blocking queued call to the same thread would deadlock.
        NSObjectPlus::performBlockOnMainThread([&] { order << "block"; }, [&] { order << "completion"; });
        order << "returned";
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 3, 5000);
        QCOMPARE(order, (QStringList{"returned", "block", "completion"}));
    }

    void blockRequestSteps()
    {
        // The request's thread object stays the caller's: it only names the completion's
        // thread and is never released by the request.
        QPointer<QObject> here = new QObject;
        bool block = false, completion = false;
        auto token = std::make_shared<int>(1);
        std::weak_ptr<int> blockHeld = token;
        NSObjectPlus::BlockRequest request{[&, token] { block = true; }, [&] { completion = true; }, here.data()};
        token.reset();
        // Runs the block before returning and only posts the completion to the thread object,
        // which the checks below tell apart without turning the event loop in between.
        NSObjectPlus::performBlockWithCompletion(std::move(request));
        QVERIFY(block);
        QVERIFY(blockHeld.expired()); // released once it has run
        QVERIFY(!completion);         // posted, not called
        QTRY_VERIFY_WITH_TIMEOUT(completion, 5000);
        // Carries out pending deleteLater calls now. Without this, a deletion that was merely
        // scheduled could escape the check that follows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY2(here, "the request released its thread object");

        // The thread object goes away before the completion is delivered: dropped.
        block = completion = false;
        NSObjectPlus::performBlockWithCompletion({[&] { block = true; }, [&] { completion = true; }, here.data()});
        QVERIFY(block);
        // Qt discards events still queued for an object when it is destroyed, so the posted
        // completion goes with it.
        delete here.data();
        QTest::qWait(50);
        QVERIFY(!completion);

        // Already gone when the request is made: the block runs, the completion is dropped.
        block = false;
        NSObjectPlus::performBlockWithCompletion({[&] { block = true; }, [&] { completion = true; }, nullptr});
        QVERIFY(block);
        QTest::qWait(50);
        QVERIFY(!completion);

        bool ran = false;
        // Runs in place: the flag is checked with no wait in between.
        NSObjectPlus::performBlock([&] { ran = true; });
        QVERIFY(ran);
        NSObjectPlus::performBlock(nullptr); // nothing to run
    }

    // ---- Index paths ----

    void childOfPath_data()
    {
        // A child must be longer than its parent and begin with all of the parent's indexes, at
        // any depth: 0.1.2 lies in 0 as well as in 0.1. A path is not its own child, and the empty
        // path has no children although every path begins with it.
        QTest::addColumn<TKIndexPath>("path");
        QTest::addColumn<TKIndexPath>("parent");
        QTest::addColumn<bool>("child");
        QTest::newRow("0.1.2 in 0.1") << TKIndexPath{0, 1, 2} << TKIndexPath{0, 1} << true;
        QTest::newRow("0.1.2 in 0") << TKIndexPath{0, 1, 2} << TKIndexPath{0} << true;
        QTest::newRow("0.1.2 in itself") << TKIndexPath{0, 1, 2} << TKIndexPath{0, 1, 2} << false;
        QTest::newRow("0.1.2 in the empty path") << TKIndexPath{0, 1, 2} << TKIndexPath() << false;
        QTest::newRow("0.2 in 0.1") << TKIndexPath{0, 2} << TKIndexPath{0, 1} << false;
        QTest::newRow("0.1 in 0.1.2") << TKIndexPath{0, 1} << TKIndexPath{0, 1, 2} << false;
        QTest::newRow("1.1 in 0") << TKIndexPath{1, 1} << TKIndexPath{0} << false;
        QTest::newRow("empty in empty") << TKIndexPath() << TKIndexPath() << false;
    }
    void childOfPath()
    {
        QFETCH(TKIndexPath, path);
        QFETCH(TKIndexPath, parent);
        QFETCH(bool, child);
        QCOMPARE(NSIndexPathPlus::isChildOfPath(path, parent), child);
    }

    void indexPathArithmetic()
    {
        const TKIndexPath empty = NSIndexPathPlus::indexPath();
        QCOMPARE(empty.length(), size_t(0));
        const TKIndexPath p{4, 0, 7};
        QCOMPARE(NSIndexPathPlus::firstIndex(p), 4);
        QCOMPARE(NSIndexPathPlus::lastIndex(p), 7);
        // The parenthesised form makes a path holding the single index 3, not a path of three
        // indexes.
        QCOMPARE(NSIndexPathPlus::lastIndex(TKIndexPath(3)), 3);
        QCOMPARE(NSIndexPathPlus::indexPathByRemovingFirstIndex(p), (TKIndexPath{0, 7}));
        QCOMPARE(NSIndexPathPlus::indexPathByRemovingFirstIndex(TKIndexPath(3)), TKIndexPath());
        QCOMPARE(NSIndexPathPlus::indexPathByRemovingFirstIndex(empty), empty);
        // An empty path answers with the NotFound value, as does a position past the last index,
        // so callers must test for it before using the result as an index.
        QCOMPARE(NSIndexPathPlus::firstIndex(empty), TKIndexPath::NotFound);
        QCOMPARE(NSIndexPathPlus::lastIndex(empty), TKIndexPath::NotFound);

        // These calls return new paths and leave p alone, which is why it still prints as 4.0.7
        // further down.
        QCOMPARE(p.indexPathByAddingIndex(2), (TKIndexPath{4, 0, 7, 2}));
        QCOMPARE(p.indexPathByRemovingLastIndex(), (TKIndexPath{4, 0}));
        QCOMPARE(empty.indexPathByRemovingLastIndex(), empty);
        QCOMPARE(p.indexAtPosition(1), 0);
        QCOMPARE(p.indexAtPosition(3), TKIndexPath::NotFound);
        QCOMPARE(p.toString(), QStringLiteral("4.0.7"));
        QCOMPARE(TKIndexPath::indexPathWithIndex(5), TKIndexPath{5});
    }

    void indexPathOrder()
    {
        // Paths are ordered by the first index that differs, and a path comes before its own
        // extensions. So 0.1.5 precedes 0.2 although it is longer, and each parent sorts ahead of
        // its children.
        QList<TKIndexPath> paths{{1}, {0, 2}, {0}, {0, 1, 5}, {}, {0, 1}, {2, 0}};
        std::sort(paths.begin(), paths.end());
        const QList<TKIndexPath> expected{{}, {0}, {0, 1}, {0, 1, 5}, {0, 2}, {1}, {2, 0}};
        QCOMPARE(paths, expected);
        QCOMPARE((TKIndexPath{0, 1}).compare(TKIndexPath{0, 1, 0}), -1);
        QCOMPARE((TKIndexPath{0, 2}).compare(TKIndexPath{0, 1, 0}), 1);
        QCOMPARE((TKIndexPath{3}).compare(TKIndexPath{3}), 0);
        // Equal paths must also hash alike for the two copies of 0.1 to merge; 0.1 and 1.0 stay
        // apart because position counts.
        QSet<TKIndexPath> set{{0, 1}, {0, 1}, {1, 0}};
        QCOMPARE(set.size(), 2);
    }

    // ---- Paths ----

    void deleteFirstComponent_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // Empty parts between slashes do not count as components. "Trips//Rome/Day 1/" is read as
        // Trips, Rome, Day 1 and comes back as "Rome/Day 1", without the leading, doubled or
        // trailing slash.
        QTest::newRow("relative") << "Trips/Rome/Day 1.m4a" << "Rome/Day 1.m4a";
        QTest::newRow("with leading slash") << "/Trips/Rome/Day 1.m4a" << "Rome/Day 1.m4a";
        QTest::newRow("two names") << "Trips/Rome" << "Rome";
        QTest::newRow("single name") << "Trips" << "";
        QTest::newRow("single name with slash") << "/Trips" << "";
        QTest::newRow("root") << "/" << "";
        QTest::newRow("empty") << QStringLiteral("") << "";
        QTest::newRow("doubled and trailing slashes") << "Trips//Rome/Day 1/" << "Rome/Day 1";
        QTest::newRow("missing") << QString() << QString();
    }
    void deleteFirstComponent()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const QString result = NSStringPlus::stringByDeletingFirstPathComponent(path);
        QCOMPARE(result, expected);
        // QString treats null and empty as equal, so the comparison above cannot tell them apart.
        // A missing path must stay null, while a path with nothing left gives an empty string.
        QCOMPARE(result.isNull(), expected.isNull());
    }

    // ---- Images ----

    void base64RoundTrip()
    {
        // Neither side is a multiple of 8, the JPEG block size, so the size check also covers
        // partly filled blocks at the edges.
        const QImage photo = gradient(37, 23);
        const QString text = NSImagePlus::imageInBase64(photo);
        QVERIFY(!text.isEmpty());
        QVERIFY(!text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')));
        static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9+/]+={0,2}$"));
        QVERIFY(alphabet.match(text).hasMatch());
        const QByteArray bytes = QByteArray::fromBase64(text.toLatin1());
        QVERIFY(bytes.startsWith("\xFF\xD8")); // JPEG
        const QImage back = NSImagePlus::imageWithBase64(text);
        QVERIFY(!back.isNull());
        QCOMPARE(back.size(), photo.size());
        const QColor centre = back.pixelColor(18, 11);
        // JPEG is lossy, so the colours only have to be close. The original has red 18 * 255 / 37
        // = 124 here, and 109 to 139 is accepted.
        const QColor original = photo.pixelColor(18, 11);
        QVERIFY(qAbs(centre.red() - original.red()) < 16);
        QVERIFY(qAbs(centre.green() - original.green()) < 16);
        QVERIFY(qAbs(centre.blue() - original.blue()) < 16);
    }

    void base64OfNullImage()
    {
        QVERIFY(NSImagePlus::imageInBase64(QImage()).isNull());
    }

    void imageWithBadBase64_data()
    {
        QTest::addColumn<QString>("text");
        // The damaged rows start from text that decodes properly, so what is refused is the damage
        // and not the base text.
        const QString valid = NSImagePlus::imageInBase64(gradient(8, 8));
        QTest::newRow("missing") << QString();
        QTest::newRow("empty") << QStringLiteral("");
        QTest::newRow("not Base64") << "***not base64***";
        // QByteArray::fromBase64 skips characters outside the alphabet by default. This row and
        // the next would then decode to the intact image, so they require the text to be checked
        // strictly.
        QTest::newRow("line break inside") << valid.left(20) + "\n" + valid.mid(20);
        QTest::newRow("non-Latin character") << valid.left(20) + QStringLiteral("é") + valid.mid(20);
        QTest::newRow("Base64 of no image") << QString::fromLatin1(QByteArray("just some text").toBase64());
        // 40 characters decode to 30 bytes: a JPEG start without any picture data.
        QTest::newRow("cut JPEG") << valid.left(40);
    }
    void imageWithBadBase64()
    {
        QFETCH(QString, text);
        QVERIFY(NSImagePlus::imageWithBase64(text).isNull());
    }

    // An image whose header claims a huge size is refused before it is allocated.
    void imageWithHugeDimensionsRefused()
    {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(gradient(4, 4).save(&buffer, "PNG"));
        // IHDR data follows the 8-byte signature, the chunk length and the type.
        const int ihdr = 8 + 4;
        QCOMPARE(png.mid(ihdr, 4), QByteArray("IHDR"));
        // PNG stores its numbers with the high byte first: 60000 is 0xEA60 and is written as 00 00
        // EA 60.
        auto put32 = [&](int at, quint32 v) {
            for (int i = 0; i < 4; ++i)
                png[at + i] = char((v >> (24 - 8 * i)) & 0xff);
        };
        put32(ihdr + 4, 60000);
        put32(ihdr + 8, 60000);
        // The checksum covers the type and the 13 data bytes and must be computed after both sizes
        // are in place. With a stale one the decoder could refuse the file for its checksum, and
        // the size limit would go untested.
        put32(ihdr + 4 + 13, crc32(png.mid(ihdr, 4 + 13)));
        QVERIFY(NSImagePlus::imageWithBase64(QString::fromLatin1(png.toBase64())).isNull());
    }

    void resize()
    {
        const QImage photo = gradient(40, 30);
        // The shape changes from 4:3 to 1:2, so the picture is stretched and its proportions are
        // not kept.
        const QImage small = NSImagePlus::resizedImage(photo, QSize(10, 20));
        QCOMPARE(small.size(), QSize(10, 20)); // drawn whole into exactly that size
        QVERIFY(NSImagePlus::resizedImage(QImage(), QSize(10, 10)).isNull());
        QVERIFY(NSImagePlus::resizedImage(photo, QSize(0, 10)).isNull());
        QVERIFY(NSImagePlus::resizedImage(photo, QSize(-5, 10)).isNull());
        // The corners keep the colours of the original's corners.
        const QColor topRight = small.pixelColor(9, 0);
        // The original has red 248 and green 0 in this corner. Cutting out the left 10 columns
        // instead of scaling would give red 9 * 255 / 40 = 57 and fail.
        QVERIFY(topRight.red() > 200 && topRight.green() < 40);
    }

    void saveJpeg()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("photo.jpg"));
        QVERIFY(NSImagePlus::saveAsJpegWithPath(gradient(20, 10), path));
        QImageReader reader(path);
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        QCOMPARE(reader.size(), QSize(20, 10));
        QVERIFY(NSImagePlus::saveAsJpegWithPath(gradient(5, 5), path)); // replaces it
        QCOMPARE(QImageReader(path).size(), QSize(5, 5));
        // A null image is reported as a failure and must not leave an empty file behind.
        QVERIFY(!NSImagePlus::saveAsJpegWithPath(QImage(), dir.filePath(QStringLiteral("none.jpg"))));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("none.jpg"))));
        // Missing folders are not created; the save fails instead.
        QVERIFY(!NSImagePlus::saveAsJpegWithPath(gradient(5, 5), dir.filePath(QStringLiteral("no/such/folder.jpg"))));
    }
};

// Supplies main() with an application object, so the slots run on the main thread, as the thread
// checks above assume. The .moc include is needed because the Q_OBJECT class is defined in this
// source file.
QTEST_MAIN(TestCategories)
#include "tst_categories.moc"
