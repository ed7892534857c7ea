// The library's sync adapter over a real library manager, with a sync registry of its own:
// it is the registry's data source and listener for its life, a pass that wrote into the
// library folder makes the library rescan, a folder switch runs on the sync thread with the
// registry's services told while it is pending, and the synchronised-items record follows
// the library folder. Once the adapter is gone, the library switches folders on its own.

#include "LibrarySyncAdapter.h"
#include "TKDocumentManager.h"
#include "TKFileProcessingThread.h"
#include "TKSyncManager.h"
#include "TKSyncThread.h"
#include "TKSynchronizedItems.h"
#include "tests/support/TestLibrary.h"
#include "tests/support/TestSettings.h"

#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Notes each folder-switch notice with the thread it came on.
class Service : public TKSyncService {
public:
    void setFolderSwitchPending(bool pending) override
    {
        const QString thread = TKSyncThread::instance().isCurrentThread() ? "sync"
            : TKFileProcessingThread::instance().isCurrentThread()          ? "file"
            : QThread::currentThread() == QCoreApplication::instance()->thread() ? "main"
                                                                                 : "other";
        QMutexLocker lock(&m_lock);
        m_notices << QString(pending ? "pending on " : "done on ") + thread;
    }
    QStringList notices() const
    {
        QMutexLocker lock(&m_lock);
        return m_notices;
    }

private:
    mutable QMutex m_lock;
    QStringList m_notices;
};

} // namespace

class TestLibrarySyncAdapter : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TestSettings::isolate();
        TKSyncThread::instance();
    }

    void joinsTheRegistryForItsLife()
    {
        QTemporaryDir dir;
        TKDocumentManager manager(TestLibrary::quietConfig(dir.path()));
        QVERIFY(TestLibrary::waitForScan(manager, 0));
        Service service;
        service.setServiceID("Test");
        TKSyncManager registry({{"Test", &service}});
        {
            LibrarySyncAdapter adapter(manager, &registry);
            QCOMPARE(registry.dataSource(), &adapter);
            QCOMPARE(service.dataSource(), &adapter);
            QCOMPARE(registry.delegates(), std::vector<TKSyncManagerDelegate*>({&adapter}));
            QCOMPARE(adapter.documentsFolder(), dir.path());
            QCOMPARE(TKSynchronizedItems::documentsFolder(), dir.path());
            // A pass wrote into the library folder: the library scans again.
            const int before = manager.stats().scansLoaded;
            registry.changesInDocumentFolder("Test");
            QVERIFY(TestLibrary::waitForScan(manager, before));
        }
        QCOMPARE(registry.dataSource(), nullptr);
        QCOMPARE(service.dataSource(), nullptr);
        QVERIFY(registry.delegates().empty());
    }

    void folderSwitchRunsOnTheSyncThread()
    {
        QTemporaryDir one, two;
        TKDocumentManager manager(TestLibrary::quietConfig(one.path()));
        QVERIFY(TestLibrary::waitForScan(manager, 0));
        Service service;
        service.setServiceID("Test");
        TKSyncManager registry({{"Test", &service}});
        {
            LibrarySyncAdapter adapter(manager, &registry);
            manager.setDocumentsFolder(two.path());
            QTRY_COMPARE(manager.documentsFolder(), two.path());
            QTRY_COMPARE(service.notices(), QStringList({"pending on main", "done on sync"}));
            QCOMPARE(TKSynchronizedItems::documentsFolder(), two.path());
            // A folder that cannot be used is refused before anyone is told.
            manager.setDocumentsFolder(two.filePath("missing"));
            QCOMPARE(service.notices().size(), 2);
        }
        // Without the adapter the switch still runs (and rescans), and no service hears of it.
        const int before = manager.stats().scansLoaded;
        manager.setDocumentsFolder(one.path());
        QTRY_COMPARE(manager.documentsFolder(), one.path());
        QVERIFY(TestLibrary::waitForScan(manager, before));
        QCOMPARE(service.notices().size(), 2);
    }
};

QTEST_MAIN(TestLibrarySyncAdapter)
#include "tst_librarysyncadapter.moc"
