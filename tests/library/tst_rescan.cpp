// The library manager's rescans against a real library folder: a rescan that finds the disk
// as the last one left it reads, fills and merges nothing and tells nobody; every kind of
// change on disk is picked up by the next rescan; the library's own saves between two
// rescans are neither lost nor read back as changes from outside.

#include "DocInfoArchFactory.h"
#include "Document.h"
#include "FileInfoArch.h"
#include "FolderInfoArch.h"
#include "TKDocumentManager.h"
#include "TKFileLocker.h"
#include "TKFileManager.h"
#include "TKFileProcessingThread.h"
#include "TKLog.h"
#include "TKRunLoopThread.h"
#include "sync/TKSyncThread.h"
#include "tests/support/TestLibrary.h"
#include "tests/support/TestMedia.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

#include <sys/stat.h>

namespace {

using TestLibrary::childTitled;
using TestLibrary::drainFileThread;
using TestLibrary::quietConfig;
using TestLibrary::readBack;
using TestLibrary::saveNow;
using TestLibrary::scanNow;
using TestLibrary::settle;
using TestLibrary::writeGroupNotesFromOutside;
using TestLibrary::writeNotesFromOutside;

class CountingTable : public TKTableControllerInterface {
public:
    void refresh() override { ++refreshes; }
    TKTreeItemOldPtr currentGroup() override { return nullptr; }
    TKTreeItemOldPtr chiefSelectedItem() override { return nullptr; }
    TKSearchField* searchField() override { return nullptr; }
    void setSearchField(TKSearchField*) override {}
    void addDelegate(TKTableControllerDelegate*) override {}
    void removeDelegate(TKTableControllerDelegate*) override {}
    void setDataSource(TKTableControllerDataSource*) override {}
    int refreshes = 0;
};

class Listener : public TKDocumentManagerDelegate {
public:
    void docsReloaded() override { ++reloads; }
    int reloads = 0;
};

} // namespace

class TstRescan : public QObject {
    Q_OBJECT

    QTemporaryDir m_data; // this test's own XDG data folder (its Trash)
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TKDocumentManager> m_manager;
    CountingTable m_table;
    Listener m_listener;

    QString lib(const QString& relative) const { return m_dir->filePath(relative); }

    // A library of a recording at the top and two in group G, loaded and settled.
    void makeLibrary(double rescanInterval = 3600)
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        for (const char* name : {"a.m4a", "G/b.m4a", "G/c.m4a"})
            QVERIFY2(TestLibrary::makeRecording(lib(QLatin1String(name)), 0.2), qPrintable(TestMedia::lastError()));
        TKDocumentManager::Config config = quietConfig(m_dir->path());
        config.rescanInterval = rescanInterval;
        m_manager = std::make_unique<TKDocumentManager>(config);
        m_manager->setTableController(&m_table);
        m_manager->setDelegate(&m_listener);
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded >= 1, 20000);
        QVERIFY(settle(*m_manager));
    }

    TKTreeItemOldPtr group() const { return childTitled(m_manager->rawData(), QStringLiteral("G")); }

private slots:
    void initTestCase()
    {
        QVERIFY2(!TestMedia::ffmpegPath().isEmpty(), "ffmpeg is required");
        QVERIFY(m_data.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
        TKSyncThread::instance();
    }

    void cleanup()
    {
        if (m_manager) {
            m_manager->setDelegate(nullptr);
            m_manager->setTableController(nullptr);
            QVERIFY(drainFileThread());
            m_manager.reset();
        }
        m_dir.reset();
        m_table.refreshes = 0;
        m_listener.reloads = 0;
    }

    // The periodic rescan of an unchanged library: nothing read, nothing merged, no list
    // refresh, nobody told; the tree stays the same objects.
    void unchangedLibraryCostsNothing()
    {
        makeLibrary(0.2);
        const DocumentPtr root = m_manager->rawData();
        const TKTreeItemOldPtr b = childTitled(group(), QStringLiteral("b"));
        QVERIFY(b);
        const int refreshes = m_table.refreshes;
        const int reloads = m_listener.reloads;
        const int unchanged = m_manager->stats().scansUnchanged;
        TKLogCapture log;
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansUnchanged >= unchanged + 3, 20000);
        QCOMPARE(m_manager->stats().lastLoadedCount, 0);
        QCOMPARE(m_table.refreshes, refreshes);
        QCOMPARE(m_listener.reloads, reloads);
        QVERIFY(!log.contains(QStringLiteral("LOAD_EXT::")));
        QCOMPARE(m_manager->rawData(), root);
        QCOMPARE(childTitled(group(), QStringLiteral("b")), b);
        // A scan asked for (after a split, say) tells its delegate all the same.
        QVERIFY(scanNow(*m_manager));
        QCOMPARE(m_listener.reloads, reloads + 1);
    }

    void changeIsPickedUp_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("changed file") << "changed file";
        QTest::newRow("changed group description") << "changed group description";
        QTest::newRow("new file") << "new file";
        QTest::newRow("removed file") << "removed file";
        QTest::newRow("touched folder") << "touched folder";
        QTest::newRow("renamed file") << "renamed file";
    }
    void changeIsPickedUp()
    {
        QFETCH(QString, change);
        makeLibrary();
        if (change == QLatin1String("changed file"))
            QVERIFY(writeNotesFromOutside(lib("G/b.m4a"), QStringLiteral("notes from outside")));
        else if (change == QLatin1String("changed group description"))
            QVERIFY(writeGroupNotesFromOutside(lib("G"), QStringLiteral("group notes from outside")));
        else if (change == QLatin1String("new file"))
            QVERIFY(QFile::copy(lib("a.m4a"), lib("G/new.m4a")));
        else if (change == QLatin1String("removed file"))
            QVERIFY(QFile::remove(lib("a.m4a")));
        else if (change == QLatin1String("touched folder"))
            QVERIFY(TestLibrary::touch(lib("G")));
        else if (change == QLatin1String("renamed file"))
            QVERIFY(QFile::rename(lib("G/c.m4a"), lib("G/d.m4a")));

        const int unchanged = m_manager->stats().scansUnchanged;
        QVERIFY(scanNow(*m_manager));
        QCOMPARE(m_manager->stats().scansUnchanged, unchanged); // compared, filled and merged
        const TKTreeItemOldPtr g = group();
        QVERIFY(g);
        if (change == QLatin1String("changed file")) {
            auto b = std::dynamic_pointer_cast<Document>(childTitled(g, QStringLiteral("b")));
            QVERIFY(b);
            QCOMPARE(b->description(), QStringLiteral("notes from outside"));
        } else if (change == QLatin1String("changed group description")) {
            QCOMPARE(std::dynamic_pointer_cast<Document>(g)->description(), QStringLiteral("group notes from outside"));
        } else if (change == QLatin1String("new file")) {
            QVERIFY(childTitled(g, QStringLiteral("new")));
        } else if (change == QLatin1String("removed file")) {
            QVERIFY(!childTitled(m_manager->rawData(), QStringLiteral("a")));
        } else if (change == QLatin1String("touched folder")) {
            QCOMPARE(g->childsCount(), TKTreeItemOld::Index(2));
        } else if (change == QLatin1String("renamed file")) {
            QVERIFY(!childTitled(g, QStringLiteral("c")));
            QVERIFY(childTitled(g, QStringLiteral("d")));
        }
        // Taken in: what follows is quiet again (after the saves the change calls for).
        QVERIFY(settle(*m_manager));
        QCOMPARE(m_manager->stats().lastLoadedCount, 0);
    }

    // Edits saved between two rescans: the next rescan neither reads them back nor loses
    // them, and a change from outside after the save is still seen.
    void saveBetweenScans()
    {
        makeLibrary();
        auto b = std::dynamic_pointer_cast<Document>(childTitled(group(), QStringLiteral("b")));
        auto g = std::dynamic_pointer_cast<Document>(group());
        QVERIFY(b && g);
        b->setDescription(QStringLiteral("typed in the program"));
        QVERIFY(b->markers()->addMarkerAtOffset(0.1, QStringLiteral("mark")));
        g->setDescription(QStringLiteral("group typed in the program"));
        QVERIFY(saveNow(*m_manager));

        const int unchanged = m_manager->stats().scansUnchanged;
        TKLogCapture log;
        QVERIFY(scanNow(*m_manager));
        QCOMPARE(m_manager->stats().scansUnchanged, unchanged + 1);
        QCOMPARE(m_manager->stats().lastLoadedCount, 0);
        QVERIFY(!log.contains(QStringLiteral("LOAD_EXT::")));
        QCOMPARE(b->description(), QStringLiteral("typed in the program"));
        QCOMPARE(b->markers()->childsCount(), TKTreeItemOld::Index(1));
        QVERIFY(!b->modified());
        DocumentPtr disk = readBack(lib("G/b.m4a"));
        QVERIFY(disk);
        QCOMPARE(disk->description(), QStringLiteral("typed in the program"));
        QCOMPARE(disk->ID(), b->ID());
        QFile description(lib("G/.folder_info.xml"));
        QVERIFY(description.open(QIODevice::ReadOnly));
        QVERIFY(description.readAll().contains("group typed in the program"));

        // The same file written from outside after the save.
        QVERIFY(writeNotesFromOutside(lib("G/b.m4a"), QStringLiteral("then from outside")));
        QVERIFY(scanNow(*m_manager));
        QCOMPARE(m_manager->stats().scansUnchanged, unchanged + 1);
        QCOMPARE(childTitled(group(), QStringLiteral("b")), TKTreeItemOldPtr(b));
        QCOMPARE(b->description(), QStringLiteral("then from outside"));
    }

    // A recording busy during a rescan (being recorded or played) keeps being looked at.
    void busyFileIsReadOnceFree()
    {
        makeLibrary();
        const QString path = lib("G/b.m4a");
        QVERIFY(writeNotesFromOutside(path, QStringLiteral("written while busy")));
        TKRunLoopThread holder(QStringLiteral("test-holder"));
        QVERIFY(holder.start());
        QVERIFY(holder.performAndWait([&] { TKFileLocker::instance().lockFile(path); }));
        QVERIFY(scanNow(*m_manager));
        auto b = std::dynamic_pointer_cast<Document>(childTitled(group(), QStringLiteral("b")));
        QVERIFY(b);
        QVERIFY(b->description() != QStringLiteral("written while busy"));
        holder.performAndWait([&] { TKFileLocker::instance().unlockFile(path); });
        holder.stop();
        // Nothing changed on disk since, but the file was never read: the next rescan reads it.
        QVERIFY(scanNow(*m_manager));
        QCOMPARE(b->description(), QStringLiteral("written while busy"));
    }

    // A delete of ours that cannot finish leaves the file: the next rescan has it again.
    void deletedItemWhoseFileStaysComesBack()
    {
        makeLibrary();
        const TKTreeItemOldPtr a = childTitled(m_manager->rawData(), QStringLiteral("a"));
        QVERIFY(a);
        const QString id = a->ID();
        // No Trash can be had (the data folder cannot be made): the move to it fails, and
        // nothing in the library folder is touched.
        QVERIFY(TestMedia::writeFile(m_data.filePath(QStringLiteral("file")), "not a folder"));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.filePath(QStringLiteral("file/data"))));
        TKLogCapture log;
        QVERIFY(*m_manager->deleteItemsWithIDs({id}));
        QVERIFY(drainFileThread());
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
        QVERIFY(log.contains(QStringLiteral("No data folder for the Trash")));
        QVERIFY(QFileInfo::exists(lib("a.m4a")));
        QVERIFY(!childTitled(m_manager->rawData(), QStringLiteral("a")));
        QVERIFY(scanNow(*m_manager));
        QVERIFY(childTitled(m_manager->rawData(), QStringLiteral("a")));
    }
};

QTEST_GUILESS_MAIN(TstRescan)
#include "tst_rescan.moc"
