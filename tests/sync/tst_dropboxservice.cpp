// The Dropbox service's life against the local Dropbox server: path forms, notices and
// their order, linking and unlinking (also when the client reports it), the pass timer and
// its preconditions, a pending switch of the library folder, the registration with the
// sync manager, and the pass with the real library manager (through its sync adapter) as its
// data source.

#include "tst_dropboxrig.h"

#include "Document.h"
#include "LibrarySyncAdapter.h"
#include "TKDocumentManager.h"
#include "TKLog.h"
#include "TKSyncManager.h"
#include "TestMedia.h"
#include "TestSettings.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>

// A library manager for one test: it never scans, rescans or saves on its own and stays
// out of the sync manager.
static TKDocumentManager::Config quietManagerConfig(const QString& documentsFolder)
{
    TKDocumentManager::Config config;
    config.firstScanDelay = 3600;
    config.rescanInterval = 3600;
    config.saveInterval = 3600;
    config.documentsFolder = documentsFolder;
    return config;
}

class TestDropboxService : public QObject {
    Q_OBJECT
    QTemporaryDir m_root;

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        // Settings and the Trash of this process only (tests run in parallel).
        TestSettings::isolate();
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_root.path() + "/data"));
    }

    void pathForms_data()
    {
        QTest::addColumn<QString>("full");
        QTest::addColumn<QString>("relative"); // from full; null: refused
        QTest::newRow("inside") << "/x/Lib/a.m4a" << "/a.m4a";
        QTest::newRow("nested") << "/x/Lib/G/b.m4a" << "/G/b.m4a";
        QTest::newRow("the folder itself") << "/x/Lib" << "/";
        QTest::newRow("trailing slash") << "/x/Lib/" << "/";
        QTest::newRow("sibling with the same prefix") << "/x/Library/a.m4a" << QString();
        QTest::newRow("folder name inside another path") << "/y/x/Lib/a.m4a" << QString();
        QTest::newRow("other letter case") << "/X/LIB/a.m4a" << QString();
        QTest::newRow("leaves after cleaning") << "/x/Lib/../etc/passwd" << QString();
        QTest::newRow("empty") << "" << QString();
    }
    void pathForms()
    {
        QFETCH(QString, full);
        QFETCH(QString, relative);
        DropboxRig rig(false, m_root.path());
        rig.library.folder = "/x/Lib";
        rig.service->setDataSource(&rig.library);
        QCOMPARE(rig.service->relativeSandboxPathFromFull(full), relative);
        QCOMPARE(rig.service->relativeSandboxPathFromFull(full).isNull(), relative.isNull());
    }

    void fullPathsStayInside()
    {
        DropboxRig rig(false, m_root.path());
        rig.library.folder = "/x/Lib";
        rig.service->setDataSource(&rig.library);
        QCOMPARE(rig.service->fullSandboxPathFromRelative("/"), QString("/x/Lib"));
        QCOMPARE(rig.service->fullSandboxPathFromRelative("/G/a.m4a"), QString("/x/Lib/G/a.m4a"));
        QCOMPARE(rig.service->fullSandboxPathFromRelative("G/a.m4a"), QString("/x/Lib/G/a.m4a"));
        QVERIFY(rig.service->fullSandboxPathFromRelative("/../etc").isNull());
        QVERIFY(rig.service->fullSandboxPathFromRelative("/G/../../x/Lib2").isNull());
        QVERIFY(rig.service->fullSandboxPathFromRelative(QString()).isNull());
    }

    // syncStarted, syncEnded, changesInDocumentFolder: queued on the main thread, in order;
    // an upload tells the library the new date, on the main thread.
    void noticesReachTheMainThreadInOrder()
    {
        DropboxRig rig(false, m_root.path());
        NoticeLog log;
        rig.service->setDelegate(&log);
        QVERIFY(rig.start());
        QTRY_VERIFY(log.events.contains("linked:Dropbox"));
        log.events.clear();
        log.threads.clear();
        rig.server.putFile("/down.m4a", "r1|v1");
        QVERIFY(rig.writeLocal("/up.m4a", "r2|v1", 600));
        rig.pass();
        QTRY_COMPARE(log.events, (QStringList {"started:Dropbox", "ended:Dropbox", "changes:Dropbox"}));
        for (QThread* t : log.threads)
            QCOMPARE(t, QCoreApplication::instance()->thread());
        QTRY_COMPARE(rig.library.dateUpdates.size(), 1);
        QCOMPARE(rig.library.dateUpdateThreads.first(), QCoreApplication::instance()->thread());
        const QVariantMap update = rig.library.dateUpdates.first();
        QCOMPARE(update.value("path").toString(), rig.full("/up.m4a"));
        const QDateTime date = update.value("date").toDateTime();
        QCOMPARE(date, rig.server.item("/up.m4a")->serverModified);
        QCOMPARE(QFileInfo(rig.full("/up.m4a")).lastModified().toUTC(), date);
        QCOMPARE(QFileInfo(rig.full("/down.m4a")).lastModified().toUTC(), rig.server.item("/down.m4a")->serverModified);

        // The record holds the revision and content hash of what is in step.
        const auto info = TKSynchronizedItems::instance().itemInfo("/up.m4a", "Dropbox");
        QVERIFY(info);
        QCOMPARE(info->rev, rig.server.item("/up.m4a")->rev);
        QCOMPARE(info->contentHash, LocalDropboxServer::contentHash("r2|v1"));
        QCOMPARE(info->modificationDate, date);

        // Neither a pass that only uploads nor one that only moves to the Trash tells of
        // changes in the library folder.
        log.events.clear();
        QVERIFY(rig.writeLocal("/up2.m4a", "r3|v1"));
        rig.pass();
        QTRY_COMPARE(log.events, (QStringList {"started:Dropbox", "ended:Dropbox"}));
        log.events.clear();
        rig.server.removeItem("/down.m4a");
        rig.pass();
        QVERIFY(!QFileInfo::exists(rig.full("/down.m4a")));
        QTRY_COMPARE(log.events, (QStringList {"started:Dropbox", "ended:Dropbox"}));
    }

    // A library folder that is gone (an unmounted disk) changes nothing on Dropbox.
    void missingLibraryFolderChangesNothing()
    {
        DropboxRig rig(false, m_root.path());
        QVERIFY(rig.start());
        QVERIFY(rig.writeLocal("/a.m4a", "r1|v1"));
        QVERIFY(rig.writeLocal("/G/b.m4a", "r2|v1"));
        rig.pass();
        const QStringList remote = rig.remoteTree();
        QVERIFY(QDir(rig.library.folder).removeRecursively());
        TKLogCapture log;
        rig.pass();
        rig.pass();
        QCOMPARE(rig.remoteTree(), remote);
        QVERIFY(!QFileInfo::exists(rig.library.folder));
        QVERIFY(log.contains("Unable to read local folder"));
    }

    // A record written by an older version has dates only: the pass goes by dates, changes
    // nothing that is in step, and fills in the revisions.
    void recordWithoutRevisions()
    {
        DropboxRig rig(false, m_root.path());
        QVERIFY(rig.start());
        QVERIFY(rig.writeLocal("/a.m4a", "r1|v1"));
        QVERIFY(rig.writeLocal("/b.m4a", "r2|v1"));
        rig.pass();
        rig.pass();
        QString xml = QString::fromUtf8(FakeLibrary::read(TKSynchronizedItems::recordPath()));
        QVERIFY(xml.contains("<Rev>"));
        xml.replace(QRegularExpression("<Rev>[^<]*</Rev>"), "");
        xml.replace(QRegularExpression("<ContentHash>[^<]*</ContentHash>"), "");
        QVERIFY(!xml.contains("Rev"));
        QFile f(TKSynchronizedItems::recordPath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(xml.toUtf8());
        f.close();
        rig.server.putFile("/b.m4a", "r2|v2");
        rig.server.clearRequests();
        rig.pass();
        QCOMPARE(rig.server.requestCount("files/upload"), 0);
        QCOMPARE(rig.localTree(), (QStringList {"/a.m4a=r1|v1", "/b.m4a=r2|v2"}));
        QCOMPARE(TKSynchronizedItems::instance().itemInfo("/a.m4a", "Dropbox")->rev, rig.server.item("/a.m4a")->rev);
        QCOMPARE(TKSynchronizedItems::instance().itemInfo("/b.m4a", "Dropbox")->rev, rig.server.item("/b.m4a")->rev);
    }

    void unlinkWaitsForThePassAndClearsTheRecord()
    {
        DropboxRig rig(false, m_root.path());
        NoticeLog log;
        rig.service->setDelegate(&log);
        QVERIFY(rig.start());
        QVERIFY(rig.writeLocal("/a.m4a", "r1|v1"));
        rig.pass();
        QCOMPARE(DropboxRig::recordPaths(), QStringList {"/a.m4a"});
        QVERIFY(rig.service->isLinked());

        std::atomic<bool> passRunning {false};
        std::atomic<bool> passDone {false};
        TKSyncThread::instance().post([&] {
            passRunning = true;
            QThread::msleep(300);
            passDone = true;
        });
        QTRY_VERIFY(passRunning.load());
        rig.service->unlink();
        QVERIFY(rig.service->isLinked()); // nothing happens before the pass has ended
        QTRY_VERIFY(!rig.service->isLinked());
        QVERIFY(passDone.load());
        QTRY_VERIFY(log.events.contains("unlinked:Dropbox"));
        QVERIFY(DropboxRig::recordPaths().isEmpty());
        QVERIFY(!FakeLibrary::read(TKSynchronizedItems::recordPath()).contains("/a.m4a"));

        // No more passes: the file system is shut down.
        rig.server.clearRequests();
        QVERIFY(rig.writeLocal("/b.m4a", "r2|v1"));
        rig.pass();
        QCOMPARE(rig.server.requestCount("files/upload"), 0);
        QCOMPARE(rig.service->nextTimerInterval(), 15000);
    }

    // The user removed the application's access: the client finds out by itself, and the
    // record is cleared on the sync thread, never during a pass.
    void unlinkReportedByTheClientClearsTheRecord()
    {
        DropboxRig rig(false, m_root.path());
        NoticeLog log;
        rig.service->setDelegate(&log);
        QVERIFY(rig.start());
        QVERIFY(rig.writeLocal("/a.m4a", "r1|v1"));
        rig.pass();
        QCOMPARE(DropboxRig::recordPaths(), QStringList {"/a.m4a"});
        rig.server.revokeAllGrants();
        rig.server.expireAccessTokens();
        rig.pass();
        QTRY_VERIFY(log.events.contains("unlinked:Dropbox"));
        DropboxRig::drain();
        QVERIFY(DropboxRig::recordPaths().isEmpty());
        QVERIFY(!rig.service->isLinked());
        QCOMPARE(rig.localTree(), QStringList {"/a.m4a=r1|v1"});
    }

    void timerIntervals()
    {
        DropboxRig rig(false, m_root.path());
        QCOMPARE(rig.service->nextTimerInterval(), 15000); // no account
        QVERIFY(rig.link());
        QCOMPARE(rig.service->nextTimerInterval(), 3000); // first listing not yet taken
        rig.service->setDataSource(&rig.library);
        rig.pass();
        QCOMPARE(rig.service->nextTimerInterval(), 15000);
        // A 429 keeps the timer back for as long as Dropbox asks.
        LocalDropboxServer::Fault f;
        f.kind = LocalDropboxServer::Fault::Status;
        f.status = 429;
        f.retryAfter = 40;
        rig.server.addFault(f);
        rig.pass();
        QVERIFY(rig.service->nextTimerInterval() > 30000);
    }

    // Every pass, run or not, schedules the next one; the timer runs the passes.
    void timerRunsThePasses()
    {
        DropboxRig rig(true, m_root.path());
        QVERIFY(rig.start());
        QVERIFY(rig.writeLocal("/a.m4a", "r1|v1"));
        rig.pass();
        bool pending = false;
        TKSyncThread::instance().performAndWait([&] { pending = rig.service->hasPendingTimer(); });
        QVERIFY(pending);
        // Unreachable: no pass, yet the timer is scheduled again.
        rig.reachable = false;
        const int skipped = rig.service->lastPass().passesSkipped;
        rig.pass();
        QCOMPARE(rig.service->lastPass().passesSkipped, skipped + 1);
        TKSyncThread::instance().performAndWait([&] { pending = rig.service->hasPendingTimer(); });
        QVERIFY(pending);
    }

    // Set-up requests a pass 5 seconds later, setting the delegate one 15 seconds later
    // (shortened here).
    void startupRequestsPasses()
    {
        DropboxRig rig(true, m_root.path(), [](TKDropboxService::Options& o) {
            o.startupDelayMs = 100;
            o.delegateDelayMs = 300;
            o.intervalMs = 600000;
        });
        QVERIFY(rig.start());
        QTRY_COMPARE(rig.service->lastPass().passesRun, 1);
        NoticeLog log;
        rig.service->setDelegate(&log);
        QTRY_COMPARE(rig.service->lastPass().passesRun, 2);
        QTRY_VERIFY(log.events.contains("ended:Dropbox"));
        rig.service->setDelegate(nullptr);
    }

    // An account linked in an earlier run: its file system is made at set-up, and a pass
    // reads the sign-in from the keyring.
    void accountLinkedInAnEarlierRun()
    {
        DropboxRig rig(false, m_root.path());
        QVERIFY(rig.start());
        QVERIFY(rig.writeLocal("/a.m4a", "r1|v1"));
        rig.pass();
        auto manager = DropboxAccountManager::create(QString::fromLatin1(LocalDropboxServer::AppKey), rig.server.config(), rig.store);
        TKDropboxService::Options options;
        options.automaticPasses = false;
        options.reachable = [] { return true; };
        TKDropboxService later(manager, options);
        QVERIFY(later.isLinked());
        QVERIFY(later.filesystem());
        later.setDataSource(&rig.library);
        rig.server.putFile("/b.m4a", "r2|v1");
        TKSyncThread::instance().performAndWait([&] { later.syncThread(); });
        QCOMPARE(later.lastPass().passesRun, 1);
        QCOMPARE(rig.localTree(), (QStringList {"/a.m4a=r1|v1", "/b.m4a=r2|v1"}));
        later.setDataSource(nullptr);
    }

    // Each transfer answers what it did; a failed download leaves the local file alone.
    void transfersAnswerTheirRealResult()
    {
        DropboxRig rig(false, m_root.path());
        QVERIFY(rig.start());
        rig.server.putFile("/x.m4a", "r1|v1");
        rig.server.putFile("/F/y.m4a", "r2|v1");
        LocalDropboxServer::Fault f;
        f.kind = LocalDropboxServer::Fault::Status;
        f.endpoint = "files/download";
        rig.server.addFault(f);
        rig.pass();
        QCOMPARE(rig.localTree(), QStringList {"/F/"});
        bool file = true, folder = true, temp = true, up = true;
        TKSyncThread::instance().performAndWait([&] {
            file = rig.service->copyItemToSandbox("/x.m4a", false);
            folder = rig.service->copyItemToSandbox("/F", true);
            temp = !rig.service->copyDropboxFileToTemp("/x.m4a").isEmpty();
        });
        QVERIFY(!file);
        QVERIFY(!folder);
        QVERIFY(!temp);
        rig.server.clearFaults();
        QString tempPath;
        TKSyncThread::instance().performAndWait([&] {
            file = rig.service->copyItemToSandbox("/x.m4a", false);
            folder = rig.service->copyItemToSandbox("/F", true);
            tempPath = rig.service->copyDropboxFileToTemp("/x.m4a");
            up = rig.service->copyItemToDropbox("/x.m4a", false); // exists there: refused
        });
        QVERIFY(file);
        QVERIFY(folder);
        QVERIFY(!up);
        QCOMPARE(FakeLibrary::read(tempPath), QByteArray("r1|v1"));
        QVERIFY(TKFileManager::isItemInTemp(tempPath));
        QFile::remove(tempPath);
        QCOMPARE(rig.localTree(), (QStringList {"/F/", "/F/y.m4a=r2|v1", "/x.m4a=r1|v1"}));
    }

    void preconditions()
    {
        DropboxRig rig(false, m_root.path());
        QVERIFY(rig.start());
        QVERIFY(rig.writeLocal("/a.m4a", "r1|v1"));
        rig.reachable = false;
        rig.server.clearRequests();
        rig.pass();
        QCOMPARE(rig.server.requestCount(), 0);
        rig.reachable = true;
        rig.service->setEnabled(false);
        rig.pass();
        QCOMPARE(rig.server.requestCount(), 0);
        QCOMPARE(QSettings("tarnwick", "Murmelo").value("Dropbox").toBool(), false);
        rig.service->setEnabled(true);
        rig.pass();
        QCOMPARE(rig.remoteTree(), QStringList {"/a.m4a=r1|v1"});
    }

    // A switch of the library folder waiting behind the pass ends the pass between items.
    void pendingFolderSwitchEndsThePass()
    {
        DropboxRig rig(false, m_root.path());
        QVERIFY(rig.start());
        for (int i = 0; i < 5; ++i)
            QVERIFY(rig.writeLocal(QString("/r%1.m4a").arg(i), "x|v"));
        rig.library.onExtensions = [&rig] { rig.service->folderSwitchRequested(); };
        rig.pass();
        QVERIFY(rig.service->lastPass().endedEarly);
        QVERIFY(rig.remoteTree().size() < 5);
        rig.service->folderSwitchDone();
        rig.pass();
        QVERIFY(!rig.service->lastPass().endedEarly);
        QCOMPARE(rig.remoteTree().size(), 5);
    }

    // A stop request through the sync registry (at quit) ends a pass over many items
    // between two items, and no later pass, timed or requested, does any work.
    void stopRequestEndsThePassAndPreventsNewOnes()
    {
        DropboxRig rig(true, m_root.path(), [](TKDropboxService::Options& o) {
            o.delegateDelayMs = 3600 * 1000;
            o.intervalMs = 3600 * 1000;
            o.firstSyncIntervalMs = 3600 * 1000;
        });
        QVERIFY(rig.start());
        for (int i = 0; i < 20; ++i)
            QVERIFY(rig.writeLocal(QString("/r%1.m4a").arg(i), "x|v"));
        TKSyncManager registry({{QStringLiteral("Dropbox"), rig.service.get()}});
        rig.library.onExtensions = [&] { registry.requestStop(); };
        TKLogCapture log;
        rig.pass();
        QVERIFY(rig.service->stopRequested());
        QVERIFY(rig.service->lastPass().endedEarly);
        QVERIFY(log.contains("SYNC::Synchronisation stopped; ending sync early"));
        const QStringList remote = rig.remoteTree();
        QVERIFY2(remote.size() < 20, qPrintable(QString::number(remote.size())));
        bool timerPending = true;
        TKSyncThread::instance().performAndWait([&] { timerPending = rig.service->hasPendingTimer(); });
        QVERIFY(!timerPending); // no timer for the next pass
        const int passes = rig.service->lastPass().passesRun;
        rig.server.clearRequests();
        rig.pass();
        rig.service->sync();
        rig.drain();
        QCOMPARE(rig.service->lastPass().passesRun, passes);
        QCOMPARE(rig.server.requestCount(), 0);
        QCOMPARE(rig.remoteTree(), remote);
        rig.service->setDataSource(nullptr);
    }

    // The library manager switches its folder while a long pass runs: its sync adapter tells
    // the service through the sync registry, the pass ends its folder step at the next item,
    // and the switch runs on the sync thread after it; the next pass runs whole on the new
    // folder.
    void folderSwitchFromTheLibraryManagerEndsThePass()
    {
        DropboxRig rig(false, m_root.path());
        QVERIFY(rig.link());
        QTemporaryDir other(m_root.path() + "/other-XXXXXX");
        TKSyncManager registry({{QStringLiteral("Dropbox"), rig.service.get()}});
        {
            TKDocumentManager::Config config;
            config.firstScanDelay = 3600;
            config.rescanInterval = 3600;
            config.saveInterval = 3600;
            config.documentsFolder = rig.library.folder;
            TKDocumentManager manager(config);
            LibrarySyncAdapter sync(manager, &registry);
            // The pass reads the small library; the manager only switches.
            rig.service->setDataSource(&rig.library);
            for (int i = 0; i < 6; ++i)
                QVERIFY(rig.writeLocal(QString("/r%1.m4a").arg(i), "x|v"));

            std::atomic<bool> inPass {false};
            std::atomic<bool> goOn {false};
            rig.library.onExtensions = [&] {
                inPass = true;
                for (int i = 0; i < 500 && !goOn; ++i)
                    QThread::msleep(10);
            };
            TKLogCapture log;
            TKSyncThread::instance().post([&rig] { rig.service->syncThread(); });
            QTRY_VERIFY(inPass.load());
            manager.setDocumentsFolder(other.path());
            QVERIFY(rig.service->folderSwitchPending());
            goOn = true;
            QTRY_COMPARE(manager.documentsFolder(), other.path());
            QTRY_VERIFY(!rig.service->folderSwitchPending());
            rig.drain();
            QVERIFY(rig.service->lastPass().endedEarly);
            QVERIFY(rig.remoteTree().size() < 6);
            // The pass ended before the switch ran.
            const QStringList lines = log.lines();
            qsizetype ended = -1, switched = -1;
            for (qsizetype i = 0; i < lines.size(); ++i) {
                if (ended < 0 && lines[i].contains("switch pending; ending sync early"))
                    ended = i;
                if (switched < 0 && lines[i].contains("Documents folder changed to"))
                    switched = i;
            }
            QVERIFY(ended >= 0 && switched > ended);

            // The next pass runs whole, on the new library folder.
            rig.service->setDataSource(&sync);
            const QStringList remote = rig.remoteTree();
            rig.pass();
            QVERIFY(!rig.service->lastPass().endedEarly);
            QCOMPARE(rig.remoteTree(), remote);
            QCOMPARE(QDir(other.path()).entryList({"*.m4a"}, QDir::Files).size(), remote.size());
        }
        rig.service->setDataSource(nullptr);
        rig.service->setDelegate(nullptr);
        rig.drain();
    }

    // A recording made by another program has no metadata of ours (no item identifier):
    // a conflict over it still gets the library's conflict copy, with fresh metadata and an
    // identifier of its own, and is resolved in one pass.
    void conflictOverARecordingWithoutMetadata()
    {
        DropboxRig rig(false, m_root.path());
        QVERIFY(rig.link());
        TKDocumentManager manager(quietManagerConfig(rig.library.folder));
        LibrarySyncAdapter sync(manager, nullptr);
        rig.service->setDataSource(&sync);
        const QString one = rig.full("/One.m4a");
        QVERIFY2(TestMedia::makeTone(one, 0.5, 22050, 2, "m4a", 440), qPrintable(TestMedia::lastError()));
        QVERIFY(sync.getItemID(one).isEmpty());
        const QByteArray localVersion = FakeLibrary::read(one);
        const QString made = rig.dir.path() + "/made.m4a";
        QVERIFY(TestMedia::makeTone(made, 0.7, 22050, 2, "m4a", 880));
        const QByteArray remoteVersion = FakeLibrary::read(made);
        rig.server.putFile("/One.m4a", remoteVersion);

        const QString copy = sync.createItemConflictVerson(one);
        QVERIFY(!copy.isEmpty());
        QVERIFY(QFileInfo(copy).fileName().startsWith("One (Conflict "));
        const QString id = sync.getItemID(copy);
        QVERIFY(!id.isEmpty());
        QCOMPARE(FakeLibrary::read(one), localVersion); // the original is left as it was
        QVERIFY(QFile::remove(copy));

        rig.pass();
        QCOMPARE(FakeLibrary::read(one), remoteVersion);
        const QStringList copies = QDir(rig.library.folder).entryList({"One (Conflict*"}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        const QString made2 = rig.full("/" + copies.first());
        QVERIFY(!sync.getItemID(made2).isEmpty());
        QVERIFY(sync.getItemID(made2) != id);
        QVERIFY(rig.server.item("/" + copies.first()));
        QCOMPARE(rig.server.item("/" + copies.first())->content, FakeLibrary::read(made2));
        QCOMPARE(DropboxRig::recordPaths(), (QStringList {"/" + copies.first(), "/One.m4a"}));
        rig.service->setDataSource(nullptr);
    }

    void registeredWithTheSyncManager()
    {
        QSettings("tarnwick", "Murmelo").remove("DropboxAccountID");
        TKSyncService* service = TKSyncManager::instance().serviceByID("Dropbox");
        QVERIFY(service);
        QCOMPARE(service, static_cast<TKSyncService*>(&TKDropboxService::instance()));
        QCOMPARE(service->serviceID(), QString("Dropbox"));
        QVERIFY(!service->isLinked());
    }

    // Two small recordings with the library manager as the data source: uploaded, an edit
    // on Dropbox comes down, and an edit on both sides leaves the manager's conflict copy,
    // with an item identifier of its own, on both sides.
    void withTheLibraryManager()
    {
        DropboxRig rig(false, m_root.path());
        QVERIFY(rig.link());
        TKDocumentManager manager(quietManagerConfig(rig.library.folder));
        LibrarySyncAdapter sync(manager, nullptr);
        rig.service->setDataSource(&sync);
        const QString one = rig.full("/One.m4a");
        const QString two = rig.full("/Talks/Two.m4a");
        QVERIFY(QDir().mkpath(QFileInfo(two).absolutePath()));
        QVERIFY2(TestMedia::makeTone(one, 0.5, 22050, 2, "m4a", 440), qPrintable(TestMedia::lastError()));
        QVERIFY2(TestMedia::makeTone(two, 0.5, 22050, 2, "m4a", 660), qPrintable(TestMedia::lastError()));
        manager.scanDocumentsFolder();
        QTRY_VERIFY(manager.stats().scansLoaded >= 1);
        manager.saveMofifiedDocs();
        // The library gives each recording its item identifier in its metadata (read once the
        // save is done: a read while it runs would hold the file it writes).
        QTRY_VERIFY(manager.stats().savesDone >= 1);
        QTRY_VERIFY(!sync.getItemID(one).isEmpty() && !sync.getItemID(two).isEmpty());
        rig.pass();
        QCOMPARE(DropboxRig::recordPaths(), (QStringList {"/One.m4a", "/Talks", "/Talks/Two.m4a"}));
        QCOMPARE(rig.server.item("/One.m4a")->content, FakeLibrary::read(one));
        QCOMPARE(rig.server.item("/Talks/Two.m4a")->content, FakeLibrary::read(two));

        // An edit on Dropbox comes down.
        const QString made = rig.dir.path() + "/made.m4a";
        QVERIFY(TestMedia::makeTone(made, 0.7, 22050, 2, "m4a", 880));
        rig.server.putFile("/Talks/Two.m4a", FakeLibrary::read(made));
        rig.pass();
        QCOMPARE(FakeLibrary::read(two), FakeLibrary::read(made));

        // Edited on both sides: a conflict copy made by the library.
        const QString idBefore = sync.getItemID(one);
        QVERIFY(!idBefore.isEmpty());
        // The local edit: new comments, written into the recording by the library.
        const QByteArray beforeEdit = FakeLibrary::read(one);
        auto doc = std::dynamic_pointer_cast<Document>(manager.docByPath(one));
        QVERIFY(doc);
        doc->setDescription("Edited here");
        doc->setModified(true);
        manager.saveMofifiedDocs();
        QTRY_VERIFY(FakeLibrary::read(one) != beforeEdit);
        QTRY_VERIFY(!manager.saveTimerPending() || manager.stats().savesDone >= 2);
        const QByteArray localEdit = FakeLibrary::read(one);
        QVERIFY(TestMedia::makeTone(made, 0.8, 22050, 2, "m4a", 330));
        rig.server.putFile("/One.m4a", FakeLibrary::read(made));
        rig.pass();
        QCOMPARE(FakeLibrary::read(one), FakeLibrary::read(made));
        QStringList copies = QDir(rig.library.folder).entryList({"One (Conflict*"}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        const QString copy = rig.full("/" + copies.first());
        QVERIFY(rig.server.item("/" + copies.first()));
        QCOMPARE(rig.server.item("/" + copies.first())->content, FakeLibrary::read(copy));
        QVERIFY(!sync.getItemID(copy).isEmpty());
        QVERIFY(sync.getItemID(copy) != idBefore);
        QVERIFY(DropboxRig::recordPaths().contains("/" + copies.first()));
        QVERIFY(FakeLibrary::read(copy).size() > 0 && FakeLibrary::read(copy) != FakeLibrary::read(one));
        Q_UNUSED(localEdit);
        rig.service->setDataSource(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestDropboxService)
#include "tst_dropboxservice.moc"
