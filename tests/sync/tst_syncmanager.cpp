/*
 * Drives TKSyncManager and TKSyncService directly and compares the results with what small
 * recording delegates saw. Notices go into the manager by service identifier and come out as
 * listener callbacks, which the tests read back as an ordered list of strings. The tests build
 * their own services and managers on the stack, while the enabled-flag tests also go through the
 * persistent settings. Those tests therefore set or remove their key before they create the
 * service that reads it.
 */
#include "TKLog.h"
#include "TKSyncManager.h"
#include "TKSyncService.h"
#include "tests/support/TestSettings.h"

#include <QCoreApplication>
#include <QSettings>
#include <QThread>
#include <QtTest>

namespace {

// Turns callbacks into strings in arrival order, so one list comparison checks the order, the
// count and the arguments together.
class Listener : public TKSyncManagerDelegate {
public:
    QStringList events;
    // Filled only by the link, unlink and notice callbacks, whose delivery thread is under test.
    QList<QThread*> threads;
    void syncStarted() override { events << "started"; }
    void syncEnded() override { events << "ended"; }
    void syncServiceLinked(const QString& id) override { events << "linked " + id; threads << QThread::currentThread(); }
    void syncServiceUnlinked(const QString& id) override { events << "unlinked " + id; threads << QThread::currentThread(); }
    void changesInDocumentFolder() override { events << "changes"; }
    void syncNotice(const QString& id, const QString& text) override
    {
        events << "notice " + id + ": " + text;
        threads << QThread::currentThread();
    }
};

// A listener that answers none of the optional operations.
class Silent : public TKSyncManagerDelegate {};

// Gives fixed answers that no test compares; only the object's address matters, to show which
// source was handed on.
class Source : public TKSyncManagerDataSource {
public:
    QString documentsFolder() override { return "/lib"; }
    QStringList documentExtensions() override { return {"m4a", ".folder_info.xml"}; }
    QString createItemConflictVerson(const QString&) override { return {}; }
    QString getItemID(const QString&) override { return {}; }
    bool canResolveConflictForItem(const QString&) override { return false; }
};

// QSettings can be neither copied nor moved, so this return by value relies on C++17 constructing
// the object directly in the caller.
QSettings settings() { return QSettings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo")); }

} // namespace

class TestSyncManager : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A failure here makes Qt Test skip every test function, and it returns before the
        // settings are touched.
        QVERIFY2(qEnvironmentVariableIsSet("MURMELO_TEST_SERVICES"), "run under the test services (HOME is private)");
        TestSettings::isolate();
    }

    void passNoticesRelayFirstStartAndLastEnd()
    {
        TKSyncService a, b;
        a.setServiceID("A");
        b.setServiceID("B");
        TKSyncManager manager({{"A", &a}, {"B", &b}});
        QCOMPARE(a.delegate(), &manager);
        Listener l;
        Silent s;
        manager.addDelegate(&l);
        manager.addDelegate(&s);
        // Adding a listener twice or adding null leaves the list at two entries, so a callback is
        // not doubled.
        manager.addDelegate(&l);
        manager.addDelegate(nullptr);
        QCOMPARE(manager.delegates().size(), size_t(2));

        // The running set goes {A}, {A}, {A, B}, {B}, {}. Only the step from empty to A and the
        // step back to empty reach the listener.
        manager.syncStarted("A");
        manager.syncStarted("A");
        QCOMPARE(l.events, QStringList{"started"});
        manager.syncStarted("B");
        manager.syncEnded("A");
        QCOMPARE(l.events, QStringList{"started"});
        manager.syncEnded("B");
        QCOMPARE(l.events, (QStringList{"started", "ended"}));
        // An end for an identifier that is not running still ends when the set is empty.
        manager.syncEnded("C");
        QCOMPARE(l.events, (QStringList{"started", "ended", "ended"}));
        // An empty identifier is ignored for both start and end, so the count stays at three.
        manager.syncStarted("");
        manager.syncEnded("");
        QCOMPARE(l.events.size(), 3);
        manager.changesInDocumentFolder("A");
        manager.changesInDocumentFolder(QString());
        QCOMPARE(l.events.last(), QStringLiteral("changes"));
        QCOMPARE(l.events.size(), 4);
    }

    void linkNoticesReachListenersOnTheMainThread()
    {
        TKSyncManager manager({});
        Listener l;
        manager.addDelegate(&l);
        manager.serviceLinked("Dropbox");
        QThread* worker = QThread::create([&] {
            manager.serviceUnlinked("Dropbox");
            manager.syncNotice("Dropbox", "held back");
            manager.syncNotice("Dropbox", QString()); // nothing to tell
        });
        worker->start();
        // The main thread blocks here without running its event loop, so the worker's notices can
        // only arrive later, while QTRY_COMPARE processes events. A manager that made the worker
        // wait for delivery would deadlock at this point.
        worker->wait();
        delete worker;
        QTRY_COMPARE(l.events, (QStringList{"linked Dropbox", "unlinked Dropbox", "notice Dropbox: held back"}));
        for (QThread* t : l.threads)
            QCOMPARE(t, QCoreApplication::instance()->thread());
    }

    void serviceByIdAndDataSource()
    {
        TKSyncService a;
        a.setServiceID("Dropbox");
        TKSyncManager manager({{"Dropbox", &a}});
        QCOMPARE(manager.serviceByID("Dropbox"), &a);
        QCOMPARE(manager.serviceByID(""), nullptr);
        QCOMPARE(manager.serviceByID("Other"), nullptr);
        Source source;
        manager.setDataSource(&source);
        QCOMPARE(manager.dataSource(), &source);
        // Setting the source on the manager also passes it to the services it was built with.
        QCOMPARE(a.dataSource(), &source);
    }

    void enabledFlagFromSettings_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("enabled");
        // An invalid QVariant stands for a missing key, and a service without a stored value
        // counts as enabled.
        QTest::newRow("absent") << QVariant() << true;
        QTest::newRow("NO") << QVariant(false) << false;
        QTest::newRow("YES") << QVariant(true) << true;
    }
    void enabledFlagFromSettings()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, enabled);
        {
            // The inner scope writes and flushes the value before the service exists, so the
            // service meets it as already stored.
            QSettings s = settings();
            if (stored.isValid())
                s.setValue("FlagService", stored);
            else
                s.remove("FlagService");
            s.sync();
        }
        TKSyncService service;
        service.setServiceID("FlagService");
        QCOMPARE(service.enabled(), enabled);
        // The stored value is never changed by reading it.
        QSettings s = settings();
        QCOMPARE(s.contains("FlagService"), stored.isValid());
        if (stored.isValid())
            QCOMPARE(s.value("FlagService").toBool(), stored.toBool());
    }

    void setEnabledStoresChangesOnly()
    {
        QSettings s = settings();
        // Without the key the service starts enabled, which makes the first setEnabled(true) a
        // call that changes nothing.
        s.remove("Toggle");
        s.sync();
        TKSyncService service;
        service.setServiceID("Toggle");
        service.setEnabled(true); // unchanged: nothing stored
        QVERIFY(!settings().contains("Toggle"));
        service.setEnabled(false);
        QCOMPARE(settings().value("Toggle").toBool(), false);
        // A service without an identifier still keeps the flag in the object itself.
        TKSyncService anonymous;
        anonymous.setEnabled(false);
        QVERIFY(!anonymous.enabled());
    }

    void baseServiceDoesNothing()
    {
        TKSyncService service;
        QVERIFY(service.enabled());
        QVERIFY(!service.isSyncing());
        QVERIFY(!service.isLinked());
        // The capture has to exist before sync() is called, because the log line is the base
        // method's only visible effect here.
        TKLogCapture log;
        service.sync();
        service.link(nullptr);
        service.unlink();
        QVERIFY(log.contains("SYNC::!!!Sync method should be overloaded in subclass"));
        QVERIFY(!service.isLinked());
    }
};

// The guiless main creates a QCoreApplication, which the thread test needs for its event loop and
// for instance().
QTEST_GUILESS_MAIN(TestSyncManager)
#include "tst_syncmanager.moc"
