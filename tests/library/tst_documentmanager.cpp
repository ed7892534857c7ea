// The library manager against real folders, real M4A files, the real file worker and its
// threads: the scan and save cycles (with short intervals), the folder switch, edits made
// while a scan runs, busy files, the insert position, import, delete, cut and paste, and,
// through the sync adapter over it, the synchronisation reads (conflict copies, IDs).

#include "DocumentInfoFactory.h"
#include "LibrarySyncAdapter.h"
#include "TKDocInfoArch.h"
#include "TKDocumentManager.h"
#include "TKFileLocker.h"
#include "TKFileManager.h"
#include "TKFileProcessingThread.h"
#include "TKLog.h"
#include "TKRunLoopThread.h"
#include "TKSyncThread.h"
#include "tests/support/TestLibrary.h"
#include "tests/support/TestMedia.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>

#include <atomic>
#include <memory>

namespace {

using TestLibrary::drainFileThread;
using TestLibrary::quietConfig;
using TestLibrary::saveNow;
using TestLibrary::childTitled;
using TestLibrary::readBack;

// Stands in for the table controller, so that a test chooses the selection and the shown group by
// setting plain fields. chief is handed out as it is; current has a fallback. The data source and
// the delegates are borrowed pointers that nothing here deletes, so they have to stay alive while
// the table may still use them.
class FakeTable : public TKTableControllerInterface {
public:
    void refresh() override { ++refreshes; }
    TKTreeItemOldPtr currentGroup() override
    {
        // With no group set, the top item of the data source counts as the shown group. In
        // insertPosition the row with current "G" expects {0, 0}, while the row with nothing set
        // falls back to the manager's tree and expects {0}. Without a data source the answer is
        // null.
        if (current)
            return current;
        return dataSource ? dataSource->data() : nullptr;
    }
    TKTreeItemOldPtr chiefSelectedItem() override { return chief; }
    TKSearchField* searchField() override { return nullptr; }
    void setSearchField(TKSearchField*) override {}
    void addDelegate(TKTableControllerDelegate* d) override
    {
        // A null or an already listed delegate is ignored, so the list holds distinct, usable
        // pointers.
        if (d && !delegates.contains(d))
            delegates.append(d);
    }
    void removeDelegate(TKTableControllerDelegate* d) override { delegates.removeAll(d); }
    void setDataSource(TKTableControllerDataSource* ds) override { dataSource = ds; }

    int refreshes = 0;
    TKTreeItemOldPtr current;
    TKTreeItemOldPtr chief;
    TKTableControllerDataSource* dataSource = nullptr;
    QList<TKTableControllerDelegate*> delegates;
};

// Counts the manager's notifications. The counters are plain ints read without a lock, which
// relies on the callbacks arriving on the test's own thread. A listener is a local of its test and
// is gone by the time cleanup() runs, so destroy() has to clear the delegate before anything else
// happens.
class Listener : public TKDocumentManagerDelegate {
public:
    void startDocsReloading() override { ++starts; }
    void docsReloaded() override { ++reloads; }
    // IDs pile up over all calls, so a test that compares the whole list has to do so before it
    // deletes anything else.
    void docsWillBeDeleted(const QStringList& ids) override { willDelete += ids; }
    int starts = 0;
    int reloads = 0;
    QStringList willDelete;
};

// Makes 0.2 seconds of silence. The missing parent folders are created first, so a path such as
// "G/b.m4a" also yields the folder that the scan turns into group G. Only the result of making the
// sound file is returned.
bool makeRecording(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return TestMedia::makeSilence(path, 0.2);
}



// Runs a scan and waits for its result.
// A new item (a group or a recording) titled `title`, added as the last child of `parent`.
DocumentPtr addItem(const TKTreeItemOldPtr& parent, const QString& title, bool group)
{
    DocumentPtr d = DocumentInfoFactory::docInfo();
    d->setTitle(title);
    d->setIsGroup(group);
    // Only the tree in memory changes; no file is made for the item. The tests that build their
    // tree this way therefore clear the modified flags of the whole tree at the end, or the next
    // save would take the items for unsaved work.
    parent->addChild(d);
    return d;
}

// Waits for the loaded counter to pass the value it had before the request: with 1 scan loaded, it
// leaves the loop at 2. A scan that finds nothing changed raises the counter too. A scan already
// under way would satisfy the wait just as well, so callers first wait for the manager's first
// scan. Returns false after 30 seconds.
bool scanNow(TKDocumentManager& m)
{
    const int before = m.stats().scansLoaded;
    m.scanDocumentsFolder();
    QElapsedTimer t;
    t.start();
    while (m.stats().scansLoaded <= before) {
        if (t.elapsed() > 30000)
            return false;
        // The test occupies the main thread, so the loop has to run the event queue itself; merely
        // sleeping here would hold up whatever the scan delivers to this thread.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Saves now and waits until nothing in the live tree is modified any more.
} // namespace

// Qt Test runs the private slots in the order of declaration, a slot with a matching _data slot
// once for each row, and cleanup() after each run. Each test has its own temporary folder and
// keeps its manager in m_manager, so that cleanup() can take it down even when a failed check left
// the test early. Tests that touch the tree wait for the first scan, because rawData() is null
// until then.
class TestDocumentManager : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void firstScanAndSaveCycles();
    void importLeavesOnePendingScan();
    void unchangedFilesNotReRead();
    void modifiedLiveItemSurvivesScan();
    void unchangedRecordingKeptAsItIs();
    void editsInScanWindowSurvive_data();
    void editsInScanWindowSurvive();
    void lockedFileTwoLevelsDeepKeepsDataAndID();
    void folderSwitch();
    void unusableFolderRefused_data();
    void unusableFolderRefused();
    void deferredCycles();
    void insertPosition_data();
    void insertPosition();
    void importNamesAndExtensions();
    void editsAreWrittenBack();
    void deleteDropsDescendantsOfListedItems();
    void cutAndPaste();
    void conflictCopy();
    void canResolveConflict_data();
    void canResolveConflict();
    void updateItemModificationDate();
    void fileDeletedOutside();
    void busySaveIsRetried();
    void saveCompletion();
    void searchShowsHits();

private:
    std::unique_ptr<TKDocumentManager> makeManager(const TKDocumentManager::Config& config)
    {
        // The config has to be complete at this point: the save cycle is already running when a
        // test first looks at the new manager, so later changes to the test's own copy would come
        // too late.
        auto m = std::make_unique<TKDocumentManager>(config);
        return m;
    }
    // The order matters. First the callbacks are cut, because they may refer to locals of a test
    // that has ended; then the file thread is drained, so that no queued file work is still under
    // way for the manager; only then is the manager destroyed.
    void destroy(std::unique_ptr<TKDocumentManager>& m)
    {
        // Listeners and observers of a test may be gone already (a failed check returns).
        m->setDelegate(nullptr);
        m->setPrefillObserver({});
        m->setCyclesDeferredWhen({});
        QVERIFY(drainFileThread());
        m.reset();
    }

    // Outlives the manager within a test (the manager holds it until it is destroyed).
    FakeTable& makeTable()
    {
        // A second call would destroy the table returned by the first, to which the manager may
        // still point, so a test calls this once and keeps the reference.
        m_table = std::make_unique<FakeTable>();
        return *m_table;
    }

    // Has to go before m_table. Member destruction would run the other way round, since the later
    // member is destroyed first, so cleanup() empties both by hand in the right order.
    std::unique_ptr<TKDocumentManager> m_manager;
    std::unique_ptr<FakeTable> m_table;
};

// When a check in this slot fails, Qt Test runs none of the test functions, so a machine without
// ffmpeg gives one clear message instead of a failure in each test that needs a recording.
void TestDocumentManager::initTestCase()
{
    QVERIFY2(!TestMedia::ffmpegPath().isEmpty(), "ffmpeg is required");
    TKSyncThread::instance();
}

void TestDocumentManager::cleanup()
{
    // Qt Test calls this after a failed test too, so the manager may not have been made yet. The
    // table is released after the manager, which may hold a pointer to it.
    if (m_manager)
        destroy(m_manager);
    m_table.reset();
}

void TestDocumentManager::firstScanAndSaveCycles()
{
    QTemporaryDir dir;
    QVERIFY(makeRecording(dir.filePath("a.m4a")));
    TKDocumentManager::Config c = quietConfig(dir.path());
    // The intervals are in seconds: the first scan is due after 0.3 and saves repeat every 0.1,
    // short enough to watch several cycles within one test.
    c.firstScanDelay = 0.3;
    c.saveInterval = 0.1;
    Listener listener;
    QElapsedTimer clock;
    // Started before the manager exists, so the time measured further down can't come out shorter
    // than the real delay of the first scan.
    clock.start();
    m_manager = makeManager(c);
    m_manager->setDelegate(&listener);
    // The first save runs at once (nothing to save) and arms the save timer.
    QCOMPARE(m_manager->stats().savesDone, 1);
    QVERIFY(m_manager->saveTimerPending());
    // No events have been processed since the manager was made, so no scan result can have arrived
    // and there is no tree yet.
    QVERIFY(!m_manager->rawData());
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    // The limit is 250 ms for a delay of 300 ms, which leaves room for a timer that fires slightly
    // early; Qt's coarse timers may be off by 5 percent, here 15 ms. A scan started at once would
    // fall well below it.
    QVERIFY(clock.elapsed() >= 250);
    QCOMPARE(listener.starts, 1);
    QCOMPARE(listener.reloads, 1);
    QVERIFY(m_manager->rawData());
    QVERIFY(childTitled(m_manager->rawData(), "a"));
    QVERIFY(m_manager->scanTimerPending());
    // Saves keep running every interval, also with nothing to save.
    const int saves = m_manager->stats().savesDone;
    // Compared with at least, not with equal: the counter moves on while the macro polls, so an
    // exact value could be missed. At an interval of 0.1 seconds, three more saves take about 0.3
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().savesDone >= saves + 3, 20000);
    QVERIFY(m_manager->saveTimerPending());
}

void TestDocumentManager::importLeavesOnePendingScan()
{
    QTemporaryDir dir, src;
    QVERIFY(makeRecording(dir.filePath("a.m4a")));
    QVERIFY(makeRecording(src.filePath("new.m4a")));
    TKDocumentManager::Config c = quietConfig(dir.path());
    c.rescanInterval = 5.0;
    m_manager = makeManager(c);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    QVERIFY(m_manager->scanTimerPending());
    // Lets the 5 second rescan timer run down to roughly 4000 ms. The limit of 4400 then proves
    // that it has really been counting, and a timer restarted by the import would stand near 5000
    // again, above the remembered value.
    QTest::qWait(1000);
    const int remainingBefore = m_manager->scanTimerRemainingMs();
    QVERIFY2(remainingBefore > 0 && remainingBefore <= 4400, qPrintable(QString::number(remainingBefore)));

    // The empty index path names the top of the tree, so the file is copied straight into the
    // library folder and shows up as a child of the root.
    QVERIFY(m_manager->importDocuments({src.filePath("new.m4a")}, TKIndexPath()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 2, 20000);
    QVERIFY(childTitled(m_manager->rawData(), "new"));
    // The pending timer was neither restarted nor joined by a second one.
    QVERIFY(m_manager->scanTimerPending());
    QVERIFY(m_manager->scanTimerRemainingMs() <= remainingBefore);
    const int scans = m_manager->stats().scansStarted;
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansStarted == scans + 1, 10000);
    // Leaves time for a second scan close behind the first to show itself. The timer armed again
    // after the regular scan can't disturb the count, because it is 5 seconds away.
    QTest::qWait(300);
    QCOMPARE(m_manager->stats().scansStarted, scans + 1);
}

void TestDocumentManager::unchangedFilesNotReRead()
{
    QTemporaryDir dir;
    QVERIFY(makeRecording(dir.filePath("a.m4a")));
    QVERIFY(makeRecording(dir.filePath("G/b.m4a")));
    m_manager = makeManager(quietConfig(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    QVERIFY(saveNow(*m_manager)); // fresh metadata written; the live items know the new dates

    // The manager logs the path of a file it loads, so a path missing from the captured log shows
    // that the file was left alone.
    TKLogCapture cap;
    QVERIFY(scanNow(*m_manager));
    QVERIFY(!cap.contains(dir.filePath("a.m4a")));
    QVERIFY(!cap.contains(dir.filePath("G/b.m4a")));
    // The description files are new since the last scan: root and G are read again.
    const int groupsOnly = m_manager->stats().lastLoadedCount;
    QCOMPARE(groupsOnly, 2);
    // Nothing changed since: nothing is read at all.
    QVERIFY(scanNow(*m_manager));
    QCOMPARE(m_manager->stats().lastLoadedCount, 0);
    QCOMPARE(m_manager->stats().scansUnchanged, 1);

    // A file changed on disk is read again, the others are not.
    const QString b = dir.filePath("G/b.m4a");
    // Only the date is changed, not the content, which shows that the date is enough to have a
    // file read again. A step of 60 seconds is far larger than the time resolution of a file
    // system.
    QVERIFY(TKFileManager::instance().setModificationDate(QFileInfo(b).lastModified().addSecs(60), b));
    // Drops the lines of the earlier scans, so that the checks below speak about the next scan
    // alone.
    cap.clear();
    QVERIFY(scanNow(*m_manager));
    QVERIFY(cap.contains("LOAD_EXT::Doc file was changed and will be loaded:\n\t" + b));
    QVERIFY(!cap.contains(dir.filePath("a.m4a")));
    // The count is 2 + 1 = 3: the recording b comes on top of the two folders, root and G, which
    // are counted as in the first scan above.
    QCOMPARE(m_manager->stats().lastLoadedCount, groupsOnly + 1);
}

void TestDocumentManager::modifiedLiveItemSurvivesScan()
{
    QTemporaryDir dir;
    QVERIFY(makeRecording(dir.filePath("a.m4a")));
    m_manager = makeManager(quietConfig(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    QVERIFY(saveNow(*m_manager));
    auto a = std::dynamic_pointer_cast<Document>(childTitled(m_manager->rawData(), "a"));
    QVERIFY(a);
    const QString id = a->ID();
    a->setDescription("edited in the program");
    // The file changes on disk before the save: the program's edit still wins.
    const QString path = dir.filePath("a.m4a");
    QVERIFY(TKFileManager::instance().setModificationDate(QFileInfo(path).lastModified().addSecs(60), path));
    QVERIFY(scanNow(*m_manager));
    auto after = std::dynamic_pointer_cast<Document>(m_manager->docByID(id));
    QVERIFY(after);
    // Compares addresses, not contents. The merge has to keep the very object, since whoever holds
    // a pointer to the item would otherwise go on editing one that is no longer in the tree.
    QCOMPARE(after.get(), a.get());
    QCOMPARE(after->description(), QString("edited in the program"));
    // The flag has to survive the merge as well. If it were cleared, the next save would pass the
    // item over and the edit would exist in memory only.
    QVERIFY(after->modified());
    // ... and the next save writes it to disk.
    QVERIFY(saveNow(*m_manager));
    DocumentPtr disk = readBack(path);
    QVERIFY(disk);
    QCOMPARE(disk->description(), QString("edited in the program"));
    QCOMPARE(disk->ID(), id);
}

void TestDocumentManager::unchangedRecordingKeptAsItIs()
{
    QTemporaryDir dir;
    QVERIFY(makeRecording(dir.filePath("a.m4a")));
    QVERIFY(makeRecording(dir.filePath("G/b.m4a")));
    QVERIFY(makeRecording(dir.filePath("G/c.m4a")));
    m_manager = makeManager(quietConfig(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    auto a = std::dynamic_pointer_cast<Document>(childTitled(m_manager->rawData(), "a"));
    QVERIFY(a);
    QVERIFY(a->markers()->addMarkerAtOffset(1.5, "intro"));
    a->setDescription("notes");
    QVERIFY(saveNow(*m_manager));
    QVERIFY(!a->modified());
    // Remembered to tell a kept marker from one built anew: a rebuilt list could show the same
    // title and offset under a different ID.
    const QString markerID = a->markers()->childAtIndex(0)->ID();
    auto g = childTitled(m_manager->rawData(), "G");
    QVERIFY(g);
    // The live recording stays the same object with its lists, marker IDs and data.
    QVERIFY(scanNow(*m_manager));
    QCOMPARE(m_manager->docByID(a->ID()), TKTreeItemOldPtr(a));
    QVERIFY(!a->modified());
    QCOMPARE(a->description(), QString("notes"));
    QCOMPARE(a->markers()->childsCount(), TKTreeItemOld::Index(1));
    QCOMPARE(a->markers()->childAtIndex(0)->ID(), markerID);
    QCOMPARE(a->markers()->childAtIndex(0)->title(), QString("intro"));

    // A recording taken out of the live tree while the scan runs (its delete is still on
    // its way to the disk) never comes back with blank notes or lists; a later scan has it
    // with what its file holds. (Another file changes, so that the scan fills and merges.)
    const QString c = dir.filePath("G/c.m4a");
    QVERIFY(TKFileManager::instance().setModificationDate(QFileInfo(c).lastModified().addSecs(60), c));
    const QString aID = a->ID();
    bool fired = false;
    // The observer is called while a scan is under way, after the pre-fill and before the merge,
    // which is the window this test needs. The fired flag limits it to the first call. A failed
    // check in here leaves only the lambda, so the test verifies fired afterwards.
    m_manager->setPrefillObserver([&] {
        if (fired)
            return;
        fired = true;
        TKTreeItemOldPtr victim = m_manager->docByID(aID);
        QVERIFY(victim);
        QVERIFY(m_manager->rawData()->deleteChild(victim));
        // Gives up the test's own reference, so that the item found later is not kept alive from
        // here. The local victim holds it until the lambda returns.
        a.reset();
    });
    QVERIFY(scanNow(*m_manager));
    m_manager->setPrefillObserver({});
    QVERIFY(fired);
    QVERIFY(childTitled(g, "b"));
    // In round 0 the recording may still be missing, which the else branch accepts; in round 1 it
    // has to be there, since the same branch would compare 1 with 0. Whenever it is found, its ID,
    // notes and marker have to be complete.
    for (int round = 0; round < 2; ++round) {
        auto back = std::dynamic_pointer_cast<Document>(childTitled(m_manager->rawData(), "a"));
        if (back) {
            QCOMPARE(back->ID(), aID);
            QCOMPARE(back->description(), QString("notes"));
            QCOMPARE(back->markers()->childsCount(), TKTreeItemOld::Index(1));
            QCOMPARE(back->markers()->childAtIndex(0)->ID(), markerID);
        } else {
            QCOMPARE(round, 0);
        }
        QVERIFY(scanNow(*m_manager));
    }
    QVERIFY(childTitled(m_manager->rawData(), "a"));
}

void TestDocumentManager::editsInScanWindowSurvive_data()
{
    QTest::addColumn<bool>("create");
    QTest::newRow("item modified after the pre-fill") << false;
    QTest::newRow("recording created after the pre-fill") << true;
}

void TestDocumentManager::editsInScanWindowSurvive()
{
    QFETCH(bool, create);
    QTemporaryDir dir;
    QVERIFY(makeRecording(dir.filePath("a.m4a")));
    QVERIFY(makeRecording(dir.filePath("G/b.m4a")));
    m_manager = makeManager(quietConfig(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    QVERIFY(saveNow(*m_manager));
    auto g = childTitled(m_manager->rawData(), "G");
    auto b = std::dynamic_pointer_cast<Document>(childTitled(g, "b"));
    QVERIFY(b);
    FakeTable& table = makeTable();
    m_manager->setTableController(&table);
    table.chief = b; // a new recording goes right after b, inside G

    QString newID;
    bool fired = false;
    // Both rows act at the same moment, between the pre-fill and the merge. An edit made before
    // the scan would not test this, because the scan would have seen it from the start.
    m_manager->setPrefillObserver([&] {
        if (fired)
            return;
        fired = true;
        if (create) {
            DocumentPtr doc = m_manager->createNewDoc(false);
            QVERIFY(doc);
            newID = doc->ID();
        } else {
            b->setDescription("typed while the scan ran");
        }
    });
    QVERIFY(scanNow(*m_manager));
    m_manager->setPrefillObserver({});
    QVERIFY(fired);
    if (create) {
        TKTreeItemOldPtr doc = m_manager->docByID(newID);
        // The recording was made after the pre-fill, so the merge can't count on finding it in the
        // scan's result and has to carry it over from the live tree.
        QVERIFY2(doc, "the recording created during the scan was dropped by the merge");
        QCOMPARE(doc->parent(), g);
        QCOMPARE(doc->title(), QString("Recording"));
        QVERIFY(doc->modified());
    } else {
        QCOMPARE(b->description(), QString("typed while the scan ran"));
        QVERIFY(b->modified());
        QCOMPARE(m_manager->docByID(b->ID()), TKTreeItemOldPtr(b));
    }
    m_manager->setTableController(nullptr);
}

void TestDocumentManager::lockedFileTwoLevelsDeepKeepsDataAndID()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("G1/G2/rec.m4a");
    QVERIFY(makeRecording(path));
    m_manager = makeManager(quietConfig(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    auto rec = std::dynamic_pointer_cast<Document>(m_manager->docByPath(path));
    QVERIFY(rec);
    rec->setDescription("notes of the recording");
    QVERIFY(saveNow(*m_manager));
    const QString id = rec->ID();

    // Another thread holds the file (a recording in progress), and the file changed.
    TKRunLoopThread holder(QStringLiteral("test-holder"));
    QVERIFY(holder.start());
    // Waits until the lock is really held before the scan starts. The lock has to be taken on a
    // different thread, because this case is about a file in use elsewhere. The same thread later
    // gives it back, before it is stopped.
    QVERIFY(holder.performAndWait([&] { TKFileLocker::instance().lockFile(path); }));
    // Without the new date the scan would have no reason to open the file, and the lock would not
    // be met at all.
    QVERIFY(TKFileManager::instance().setModificationDate(QFileInfo(path).lastModified().addSecs(60), path));
    QVERIFY(scanNow(*m_manager));
    holder.performAndWait([&] { TKFileLocker::instance().unlockFile(path); });
    holder.stop();

    auto after = std::dynamic_pointer_cast<Document>(m_manager->docByPath(path));
    QVERIFY(after);
    QCOMPARE(after->ID(), id);
    QCOMPARE(after.get(), rec.get());
    QCOMPARE(after->description(), QString("notes of the recording"));
}

void TestDocumentManager::folderSwitch()
{
    QTemporaryDir one, two;
    QVERIFY(makeRecording(one.filePath("a.m4a")));
    QVERIFY(makeRecording(two.filePath("b.m4a")));
    Listener listener;
    m_manager = makeManager(quietConfig(one.path()));
    m_manager->setDelegate(&listener);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    // Holding the old root keeps its memory in use, so the later comparison with the new root
    // can't be fooled by a new object at the same address.
    const DocumentPtr first = m_manager->rawData();

    // The same folder: nothing dropped, only a rescan.
    m_manager->setDocumentsFolder(one.path());
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 2, 20000);
    QCOMPARE(m_manager->rawData(), first);
    QCOMPARE(listener.reloads, 2);

    // Another folder: the tree is dropped (its unsaved items are written where they
    // belong, in the old folder), then built from the new folder.
    DocumentPtr group = DocumentInfoFactory::docInfo();
    group->setIsGroup(true);
    group->setTitle("Unsaved group");
    QVERIFY(first->addChild(group));
    TKLogCapture cap;
    m_manager->setDocumentsFolder(two.path());
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 3, 20000);
    QCOMPARE(m_manager->documentsFolder(), two.path());
    QVERIFY(cap.contains("FILES::Documents folder changed to:\n\t" + two.path()));
    QVERIFY(m_manager->rawData() != first);
    QVERIFY(childTitled(m_manager->rawData(), "b"));
    QVERIFY(!childTitled(m_manager->rawData(), "a"));
    QCOMPARE(listener.reloads, 4); // dropped, then loaded
    // The unsaved group is written by the file thread, and the finished scan of the new folder
    // says nothing about that write. Draining the thread makes the look at the disk reliable.
    QVERIFY(drainFileThread());
    QVERIFY(QFileInfo::exists(one.filePath("Unsaved group/.folder_info.xml")));
    QVERIFY(!QFileInfo::exists(two.filePath("Unsaved group")));
}

void TestDocumentManager::unusableFolderRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("empty") << "empty";
    QTest::newRow("missing") << "missing";
    QTest::newRow("a file") << "file";
}

void TestDocumentManager::unusableFolderRefused()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    m_manager = makeManager(quietConfig(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    // Stays empty for the row "empty". The row "missing" names a path inside the temporary folder
    // that is not there, and the row "file" one that exists but is no folder.
    QString target;
    if (kind == "missing")
        target = dir.filePath("nothing-here");
    else if (kind == "file") {
        target = dir.filePath("plain.txt");
        QVERIFY(TestMedia::writeFile(target, "x"));
    }
    m_manager->setDocumentsFolder(target);
    // A refusal gives no signal to wait for. The file thread, the sync thread and the main event
    // queue are therefore worked off in turn; only after that does an unchanged scan count mean
    // that nothing was started.
    QVERIFY(drainFileThread());
    QVERIFY(TKSyncThread::instance().performAndWait([] {}));
    QCoreApplication::processEvents();
    QCOMPARE(m_manager->documentsFolder(), dir.path());
    QCOMPARE(m_manager->stats().scansStarted, 1);
}

void TestDocumentManager::deferredCycles()
{
    QTemporaryDir dir;
    TKDocumentManager::Config c = quietConfig(dir.path());
    c.firstScanDelay = 0.1;
    c.saveInterval = 0.1;
    m_manager = makeManager(c);
    m_manager->deferCycles(); // a modal dialog opens before the first scan is due
    // Five times the first scan delay and five times the save interval, so both would have come
    // due if the cycles were not held back.
    QTest::qWait(500);
    QCOMPARE(m_manager->stats().scansStarted, 0);
    const int saves = m_manager->stats().savesDone;
    QTest::qWait(300);
    QCOMPARE(m_manager->stats().savesDone, saves);
    // A scan that comes due while the cycles are held is put off, not dropped: its timer is still
    // pending.
    QVERIFY(m_manager->scanTimerPending());
    m_manager->resumeCycles();
    // Checked without processing events in between, so the overdue scan has to start inside
    // resumeCycles() itself.
    QCOMPARE(m_manager->stats().scansStarted, 1);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().savesDone > saves, 5000);

    // The same through a predicate (as the application installs for modal widgets).
    bool modal = true;
    // The predicate refers to a local of this test, so it is taken out again at the end. After an
    // early return destroy() does the same before any further cycle can ask it.
    m_manager->setCyclesDeferredWhen([&] { return modal; });
    const int saves2 = m_manager->stats().savesDone;
    QTest::qWait(500);
    QVERIFY(m_manager->stats().savesDone <= saves2 + 1); // at most one that was in flight
    const int held = m_manager->stats().savesDone;
    modal = false;
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().savesDone > held, 5000);
    m_manager->setCyclesDeferredWhen({});
}

// The rule behind the rows: a selected group takes the new item as its first child, a selected
// recording gets it right behind itself, and with no selection it goes to the start of the shown
// group. So a at {1} gives {2}, b at {2} gives {3}, one past the last child, and r1 at {0, 0}
// gives {0, 1}.
void TestDocumentManager::insertPosition_data()
{
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("current");
    QTest::addColumn<TKIndexPath>("expected");
    // Tree: [0] group G { [0,0] r1, [0,1] r2 }, [1] recording a, [2] recording b.
    QTest::newRow("nothing selected") << "" << "" << TKIndexPath{0};
    QTest::newRow("recording selected") << "a" << "" << TKIndexPath{2};
    QTest::newRow("last recording selected") << "b" << "" << TKIndexPath{3};
    QTest::newRow("group selected") << "G" << "" << TKIndexPath{0, 0};
    QTest::newRow("recording inside a group") << "r1" << "" << TKIndexPath{0, 1};
    QTest::newRow("a group shown, nothing selected") << "" << "G" << TKIndexPath{0, 0};
}

void TestDocumentManager::insertPosition()
{
    QFETCH(QString, selected);
    QFETCH(QString, current);
    QFETCH(TKIndexPath, expected);
    QTemporaryDir dir;
    m_manager = makeManager(quietConfig(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    DocumentPtr root = m_manager->rawData();
    QVERIFY(root);
    QHash<QString, TKTreeItemOldPtr> items;
    items["G"] = addItem(root, "G", true);
    items["r1"] = addItem(items["G"], "r1", false);
    items["r2"] = addItem(items["G"], "r2", false);
    items["a"] = addItem(root, "a", false);
    items["b"] = addItem(root, "b", false);
    FakeTable& table = makeTable();
    m_manager->setTableController(&table);
    QCOMPARE(table.dataSource, static_cast<TKTableControllerDataSource*>(m_manager.get()));
    // An empty name is not in the hash, so value() returns a null pointer, which is how a row says
    // that nothing is selected or no group is set.
    table.chief = items.value(selected);
    table.current = items.value(current);
    // Asked before the new recording exists, since its arrival shifts the items behind it. The
    // recording created next has to end up at exactly this path.
    QCOMPARE(m_manager->docInsertPath(), expected);

    DocumentPtr doc = m_manager->createNewDoc(false);
    QVERIFY(doc);
    QCOMPARE(doc->indexPath(), expected);
    QVERIFY(doc->title().startsWith("Recording"));
    m_manager->setTableController(nullptr);
    // Nothing is made or saved for the test tree.
    root->setModified(false, true);
}

void TestDocumentManager::importNamesAndExtensions()
{
    QTemporaryDir dir, src1, src2;
    QVERIFY(makeRecording(dir.filePath("G/x.m4a")));
    QVERIFY(makeRecording(src1.filePath("x.m4a")));
    QVERIFY(makeRecording(src2.filePath("x.m4a")));
    QVERIFY(makeRecording(src1.filePath("Loud.M4A")));
    QVERIFY(TestMedia::makeSilence(src1.filePath("other.wav"), 0.1));
    m_manager = makeManager(quietConfig(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    const TKTreeItemOldPtr g = childTitled(m_manager->rawData(), "G");
    QVERIFY(g);
    // G is the only child of the root, so this is {0, 0}, the first place inside G. The files have
    // to land in the folder of that group, not in the top folder.
    const TKIndexPath intoG = g->indexPath().indexPathByAddingIndex(0);

    // Other extensions only: nothing copied.
    QVERIFY(!m_manager->importDocuments({src1.filePath("other.wav")}, intoG));
    // The one file is x.m4a. Hidden entries are not listed with this filter, so a .folder_info.xml
    // would not count.
    QCOMPARE(QDir(dir.filePath("G")).entryList(QDir::Files).size(), 1);
    // An empty list is a success with nothing to do, unlike a list in which no file has a usable
    // extension.
    QVERIFY(m_manager->importDocuments({}, intoG));

    // Both sources are called x.m4a and G already holds that name. The first copy becomes "x 1";
    // the second has to see that one as taken too and becomes "x 2".
    const QStringList copies = m_manager->copyFiles({src1.filePath("x.m4a"), src2.filePath("x.m4a")}, intoG);
    QCOMPARE(copies, QStringList({dir.filePath("G/x 1.m4a"), dir.filePath("G/x 2.m4a")}));
    // One usable file makes the import succeed, and the other is left out. The extension is
    // recognised in upper case, and the copy keeps its spelling.
    QVERIFY(m_manager->importDocuments({src1.filePath("Loud.M4A"), src1.filePath("other.wav")}, intoG));
    QVERIFY(QFileInfo::exists(dir.filePath("G/Loud.M4A")));
    QVERIFY(!QFileInfo::exists(dir.filePath("G/other.wav")));
    // Nothing half-made is left under a hidden name.
    QCOMPARE(QDir(dir.filePath("G")).entryList(QDir::Files | QDir::Hidden).filter(".tmp").size(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 2, 20000);
    QVERIFY(childTitled(g, "Loud"));
    QVERIFY(childTitled(g, "x 1"));
}

void TestDocumentManager::editsAreWrittenBack()
{
    QTemporaryDir dir;
    QVERIFY(makeRecording(dir.filePath("G/r.m4a")));
    QVERIFY(makeRecording(dir.filePath("other.m4a")));
    m_manager = makeManager(quietConfig(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    QVERIFY(saveNow(*m_manager));
    auto g = std::dynamic_pointer_cast<Document>(childTitled(m_manager->rawData(), "G"));
    auto r = std::dynamic_pointer_cast<Document>(childTitled(g, "r"));
    QVERIFY(g && r);
    const QString otherPath = dir.filePath("other.m4a");
    // Read after the first save, which writes fresh metadata into the recordings; taken earlier,
    // the date would differ even though the later edits leave this file alone.
    const QDateTime otherDate = QFileInfo(otherPath).lastModified();

    g->setDescription("group notes");
    r->setDescription("recording notes");
    QVERIFY(saveNow(*m_manager));
    DocumentPtr disk = readBack(dir.filePath("G/r.m4a"));
    QVERIFY(disk);
    QCOMPARE(disk->description(), QString("recording notes"));
    QFile description(dir.filePath("G/.folder_info.xml"));
    QVERIFY(description.open(QIODevice::ReadOnly));
    const QByteArray xml = description.readAll();
    QVERIFY(xml.contains("group notes"));
    QVERIFY2(xml.contains(r->ID().toUtf8()), "the group's description lost its child order");
    // Untouched items are not written.
    QCOMPARE(QFileInfo(otherPath).lastModified(), otherDate);
    // The live items know the files' new dates: the next scan reads nothing.
    QVERIFY(scanNow(*m_manager));
    // The 2 are the folders, root and G, whose description files are new. Neither recording is
    // read again, so r keeps its notes without a trip to the disk.
    QCOMPARE(m_manager->stats().lastLoadedCount, 2);
    QCOMPARE(r->description(), QString("recording notes"));
}

void TestDocumentManager::deleteDropsDescendantsOfListedItems()
{
    QTemporaryDir dir;
    QVERIFY(makeRecording(dir.filePath("G/r.m4a")));
    QVERIFY(makeRecording(dir.filePath("keep.m4a")));
    Listener listener;
    m_manager = makeManager(quietConfig(dir.path()));
    m_manager->setDelegate(&listener);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    QVERIFY(saveNow(*m_manager));
    const TKTreeItemOldPtr g = childTitled(m_manager->rawData(), "G");
    const TKTreeItemOldPtr r = childTitled(g, "r");
    QVERIFY(g && r);
    // The child comes first: it is dropped because its group is listed too.
    const QStringList ids{r->ID(), g->ID()};
    QVERIFY(m_manager->deleteItemsWithIDs(ids) == true);
    // The listener gets the list as it was passed in, with r still in it, although r is then
    // deleted as part of its group.
    QCOMPARE(listener.willDelete, ids);
    QVERIFY(!m_manager->docByID(g->ID()));
    QVERIFY(!m_manager->docByID(r->ID()));
    // The items leave the tree at once, but their files are removed on the file thread, so the
    // disk can be checked only after it has been drained.
    QVERIFY(drainFileThread());
    QVERIFY(!QFileInfo::exists(dir.filePath("G")));
    QVERIFY(QFileInfo::exists(dir.filePath("keep.m4a")));
    // Unknown IDs fail; an empty list succeeds.
    QVERIFY(m_manager->deleteItemsWithIDs({"no-such-id"}) == false);
    QVERIFY(m_manager->deleteItemsWithIDs({}) == true);
}

void TestDocumentManager::cutAndPaste()
{
    QTemporaryDir dir;
    m_manager = makeManager(quietConfig(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    DocumentPtr root = m_manager->rawData();
    DocumentPtr g = addItem(root, "G", true);
    DocumentPtr inner = addItem(g, "inner", false);
    DocumentPtr a = addItem(root, "a", false);
    FakeTable& table = makeTable();
    m_manager->setTableController(&table);

    QVERIFY(m_manager->canPaste() == false);
    QVERIFY(m_manager->cutItemsWithIDs({a->ID()}) == true);
    QVERIFY(m_manager->canPaste() == true);
    QVERIFY(a->isHidden());
    // The root has two children, G and a. A cut item is hidden and no longer counted, which leaves
    // 1, though it has not been moved anywhere yet.
    QCOMPARE(root->childsCount(), 1);

    // Pasting into the folder it is in logs and moves nothing.
    {
        TKLogCapture cap;
        // With no selection the target is the shown group, which the fake table takes from its
        // data source: the root, where a already is.
        table.chief = nullptr;
        QVERIFY(m_manager->pasteItems() == true);
        QVERIFY(cap.contains("MODEL::Try to paste to the same folder - nothing doing"));
        QCOMPARE(a->parent(), TKTreeItemOldPtr(root));
        QVERIFY(!a->isHidden());
        // The paste uses up the buffer and shows the item again even though nothing moved.
        QVERIFY(m_manager->canPaste() == false);
    }
    // Pasting into a group moves it there.
    QVERIFY(m_manager->cutItemsWithIDs({a->ID()}) == true);
    table.chief = g;
    QVERIFY(m_manager->pasteItems() == true);
    QCOMPARE(a->parent(), TKTreeItemOldPtr(g));
    // A group pasted into itself stays where it is.
    QVERIFY(m_manager->cutItemsWithIDs({g->ID()}) == true);
    // The selected recording lies inside G, so the target of the paste is G itself. Moving G there
    // would make it its own parent and cut it off from the tree.
    table.chief = inner;
    QVERIFY(m_manager->pasteItems() == true);
    QCOMPARE(g->parent(), TKTreeItemOldPtr(root));
    QVERIFY(table.refreshes > 0);
    m_manager->setTableController(nullptr);
    root->setModified(false, true);
}

void TestDocumentManager::conflictCopy()
{
    // The name of the copy contains the short month name, which follows the default locale. It is
    // fixed here so that "Dec" is right on a machine set to another language.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QTemporaryDir dir;
    const QString path = dir.filePath("Talk.m4a");
    QVERIFY(makeRecording(path));
    m_manager = makeManager(quietConfig(dir.path()));
    LibrarySyncAdapter sync(*m_manager, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    QVERIFY(saveNow(*m_manager)); // the recording's metadata (with its ID) is on disk
    const QString id = sync.getItemID(path);
    QVERIFY(!id.isEmpty());
    // Asking twice has to give the same ID, so reading an ID must not hand out a new one.
    QCOMPARE(sync.getItemID(path), id);
    QVERIFY(sync.getItemID(dir.filePath("missing.m4a")).isNull());

    const QDateTime date(QDate(QDate::currentDate().year(), 12, 15), QTime(10, 30));
    // The name of the copy comes from the file's date, not from the time of the call: 15 December,
    // 10:30 becomes "Dec 15 10-30", with a hyphen because a colon is not allowed in file names on
    // every platform.
    QVERIFY(TKFileManager::instance().setModificationDate(date, path));
    const QString copy = sync.createItemConflictVerson(path);
    QCOMPARE(copy, dir.filePath("Talk (Conflict Dec 15 10-30).m4a"));
    QVERIFY(QFileInfo::exists(copy));
    const QString copyID = sync.getItemID(copy);
    QVERIFY(!copyID.isEmpty());
    // The copy starts out with the content of the original, ID included. It needs an ID of its
    // own, or two items of the library would answer to the same one.
    QVERIFY(copyID != id);
    DocumentPtr stored = readBack(copy);
    QVERIFY(stored);
    QCOMPARE(stored->title(), QString("Talk (Conflict Dec 15 10-30)"));
    QCOMPARE(sync.getItemID(path), id); // the original is untouched

    // A repeated conflict gets a free name instead of failing (made on the sync thread,
    // where synchronisation asks for it).
    QString second;
    // The main thread is blocked until the sync thread is done, so second can be read right after
    // the call. It also means that making the copy must not wait for the main thread, or both
    // would stand still.
    QVERIFY(TKSyncThread::instance().performAndWait([&] { second = sync.createItemConflictVerson(path); }));
    QCOMPARE(second, dir.filePath("Talk (Conflict Dec 15 10-30) 1.m4a"));
    QVERIFY(sync.getItemID(second) != copyID);
    // No temporary file is left behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter(".tmp").size(), 0);
    QVERIFY(sync.createItemConflictVerson(dir.filePath("missing.m4a")).isNull());
    QLocale::setDefault(QLocale::system());
}

void TestDocumentManager::canResolveConflict_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("expected");
    QTest::newRow("recording") << "/Trips/Talk.m4a" << true;
    QTest::newRow("upper-case extension") << "/Talk.M4A" << true;
    // A group description is among the synchronised file types, as the list of extensions in the
    // test shows, but no conflict copy can be made of it.
    QTest::newRow("group description") << "/Trips/.folder_info.xml" << false;
    QTest::newRow("empty") << "" << false;
    // Ends in the right letters but lacks the dot, which is part of the extension ".m4a" that is
    // compared.
    QTest::newRow("no dot before the extension") << "/Trips/talkm4a" << false;
}

void TestDocumentManager::canResolveConflict()
{
    QFETCH(QString, path);
    QFETCH(bool, expected);
    QTemporaryDir dir;
    m_manager = makeManager(quietConfig(dir.path()));
    LibrarySyncAdapter sync(*m_manager, nullptr);
    // The paths exist nowhere on the disk and no scan is awaited, so the answer has to come from
    // the path alone.
    QCOMPARE(sync.canResolveConflictForItem(path), expected);
    QCOMPARE(sync.documentExtensions(), QStringList({".m4a", ".folder_info.xml"}));
}

void TestDocumentManager::updateItemModificationDate()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("G/r.m4a");
    QVERIFY(makeRecording(path));
    m_manager = makeManager(quietConfig(dir.path()));
    LibrarySyncAdapter sync(*m_manager, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    TKDocumentInfoPtr r = m_manager->docByPath(path);
    QVERIFY(r);
    // A fixed time in whole seconds, so the comparison doesn't depend on the clock or on lost
    // milliseconds.
    const QDateTime date = QDateTime::fromSecsSinceEpoch(1425819909);
    TKLogCapture cap;
    sync.updateItemModificationDate({{"path", path}, {"date", date}});
    QCOMPARE(r->modificationDate(), date);
    QVERIFY(cap.contains("SYNC::Updated in loaded doc \"r\" modification date"));
    // A path that is not in the library and an empty map have no item to update; both calls simply
    // have to return.
    sync.updateItemModificationDate({{"path", dir.filePath("none.m4a")}, {"date", date}});
    sync.updateItemModificationDate({});
    // After a rename the old path no longer finds the item.
    r->setTitle("renamed");
    QVERIFY(drainFileThread());
    QVERIFY(!m_manager->docByPath(path));
    // Retried, unlike the check of the old path, because the item may become known under its new
    // path only once events have been processed here.
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->docByPath(dir.filePath("G/renamed.m4a")), 10000);
}

void TestDocumentManager::fileDeletedOutside()
{
    QTemporaryDir dir;
    QVERIFY(makeRecording(dir.filePath("gone.m4a")));
    QVERIFY(makeRecording(dir.filePath("edited.m4a")));
    m_manager = makeManager(quietConfig(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    QVERIFY(saveNow(*m_manager));
    auto edited = std::dynamic_pointer_cast<Document>(childTitled(m_manager->rawData(), "edited"));
    QVERIFY(edited);
    // The two recordings differ only in this unsaved edit when their files disappear, so the
    // modified flag alone decides which one stays in the tree.
    edited->setDescription("not saved yet");
    QVERIFY(QFile::remove(dir.filePath("gone.m4a")));
    QVERIFY(QFile::remove(dir.filePath("edited.m4a")));
    QVERIFY(scanNow(*m_manager));
    QVERIFY(!childTitled(m_manager->rawData(), "gone"));
    // A modified item whose file is gone stays (it is written when its file exists).
    QCOMPARE(childTitled(m_manager->rawData(), "edited"), TKTreeItemOldPtr(edited));
}

void TestDocumentManager::busySaveIsRetried()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("busy.m4a");
    QVERIFY(makeRecording(path));
    m_manager = makeManager(quietConfig(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    QVERIFY(saveNow(*m_manager));
    auto item = std::dynamic_pointer_cast<Document>(childTitled(m_manager->rawData(), "busy"));
    QVERIFY(item);

    TKRunLoopThread holder(QStringLiteral("test-holder"));
    QVERIFY(holder.start());
    QVERIFY(holder.performAndWait([&] { TKFileLocker::instance().lockFile(path); }));
    item->setDescription("written later");
    // Called directly because saveNow() waits until nothing is modified any more, which can't
    // happen while the file is locked. Draining the file thread is enough to know that the attempt
    // is over.
    m_manager->saveMofifiedDocs(nullptr);
    QVERIFY(drainFileThread());
    QVERIFY2(item->modified(), "a save that failed must leave the item modified");
    holder.performAndWait([&] { TKFileLocker::instance().unlockFile(path); });
    holder.stop();

    // No new edit is made before this save: the flag left by the failed attempt is what brings the
    // item into the next one.
    QVERIFY(saveNow(*m_manager));
    QVERIFY(!item->modified());
    DocumentPtr disk = readBack(path);
    QVERIFY(disk);
    QCOMPARE(disk->description(), QString("written later"));
}


// The completion of a save runs on the main thread once the items modified at the call are
// on disk: behind a slow request on the file thread, behind a save in flight when nothing
// new is modified, queued (never inside the call) when nothing is to be saved, and with
// ok false when a write failed.
void TestDocumentManager::saveCompletion()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("slow.m4a");
    QVERIFY(makeRecording(path));
    m_manager = makeManager(quietConfig(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    QVERIFY(saveNow(*m_manager));
    auto item = std::dynamic_pointer_cast<Document>(childTitled(m_manager->rawData(), "slow"));
    QVERIFY(item);

    // Nothing to save: queued, then ok.
    QList<bool> results;
    QThread* main = QThread::currentThread();
    bool onMain = true;
    // Collects the answers in order and notes whether each came on the main thread. It refers to
    // locals of the test, so every expected answer is waited for before the test ends.
    auto record = [&](bool ok) {
        results << ok;
        onMain = onMain && QThread::currentThread() == main;
    };
    m_manager->saveMofifiedDocs(nullptr, record);
    QVERIFY(results.isEmpty());
    QTRY_COMPARE(results, QList<bool>{true});

    // Behind a slow request: the first waits for its items, the second (nothing new
    // modified) for the save in flight.
    results.clear();
    // Starts without a permit, so the posted job blocks the file thread until release() is called.
    // The job holds a shared pointer of its own, which keeps the semaphore alive for as long as
    // the job needs it.
    auto release = std::make_shared<QSemaphore>();
    TKFileProcessingThread::instance().post([release] { release->acquire(); });
    item->setDescription("saved at quit");
    m_manager->saveMofifiedDocs(nullptr, record);
    m_manager->saveMofifiedDocs(nullptr, record);
    // Gives a completion that comes too early the chance to be delivered; without running events,
    // an empty list would prove nothing.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QVERIFY(results.isEmpty());
    release->release();
    QTRY_COMPARE_WITH_TIMEOUT(results, (QList<bool>{true, true}), 20000);
    QVERIFY(onMain);
    QVERIFY(!item->modified());
    DocumentPtr disk = readBack(path);
    QVERIFY(disk);
    QCOMPARE(disk->description(), QString("saved at quit"));

    // A write that fails (the file is busy elsewhere) answers false.
    results.clear();
    TKRunLoopThread holder(QStringLiteral("test-holder"));
    QVERIFY(holder.start());
    QVERIFY(holder.performAndWait([&] { TKFileLocker::instance().lockFile(path); }));
    item->setDescription("not yet");
    m_manager->saveMofifiedDocs(nullptr, record);
    QTRY_COMPARE_WITH_TIMEOUT(results, QList<bool>{false}, 20000);
    QVERIFY(item->modified());
    holder.performAndWait([&] { TKFileLocker::instance().unlockFile(path); });
    holder.stop();
}

namespace {

// Stands in for the search controller. It keeps a single listener instead of a list, so a later
// addDelegate() replaces the earlier one, and announce() plays the part of the user typing.
class FakeSearch : public TKSearchControllerInterface {
public:
    TKSearchField* searchField() override { return nullptr; }
    void setSearchField(TKSearchField*) override {}
    QString text() const override { return searchText; }
    void addDelegate(TKSearchControllerDelegate* d) override { listener = d; }
    void removeDelegate(TKSearchControllerDelegate* d) override
    {
        // Removing some other delegate must not disconnect the current one.
        if (listener == d)
            listener = nullptr;
    }
    void announce(const QString& text)
    {
        // Stored before the listener is told, so that text() already gives the new text when it is
        // called from within the notification.
        searchText = text;
        if (listener)
            listener->searchField(nullptr, text);
    }
    QString searchText;
    TKSearchControllerDelegate* listener = nullptr;
};

} // namespace

void TestDocumentManager::searchShowsHits()
{
    FakeSearch* search = nullptr;
    // The manager builds its search controller through this factory while it is constructed, so it
    // has to be installed first. The manager owns the object; search is only a view of it and is
    // valid as long as the manager lives.
    TKSearchControllerInterface::setFactory([&search] {
        auto s = std::make_unique<FakeSearch>();
        search = s.get();
        return s;
    });
    QTemporaryDir dir;
    m_manager = makeManager(quietConfig(dir.path()));
    // Taken out right after the manager is made: the factory writes to a local of this test, and
    // managers of later tests must not call it.
    TKSearchControllerInterface::setFactory({});
    QVERIFY(search);
    QCOMPARE(search->listener, static_cast<TKSearchControllerDelegate*>(m_manager.get()));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded == 1, 20000);
    DocumentPtr root = m_manager->rawData();
    DocumentPtr g = addItem(root, "Trips", true);
    DocumentPtr rome = addItem(g, "Rome talk", false);
    DocumentPtr other = addItem(root, "Meeting", false);
    // Cut before the search, so that the hit is a hidden item: the search has to find it all the
    // same and list it.
    QVERIFY(m_manager->cutItemsWithIDs({rome->ID()}) == true);

    search->announce("talk");
    TKTreeItemOldPtr shown = m_manager->data();
    QVERIFY(shown && shown != root);
    QCOMPARE(shown->title(), QString("Search results"));
    QCOMPARE(shown->childItems().size(), 1);
    QCOMPARE(shown->childItems().first(), TKTreeItemOldPtr(rome));
    QCOMPARE(rome->parent(), TKTreeItemOldPtr(g)); // listed, not moved

    search->announce("nothing matches this");
    // No hit gives an empty result list, not the whole tree.
    QCOMPARE(m_manager->data()->title(), QString("Search results"));
    QCOMPARE(m_manager->data()->childItems().size(), 0);

    // Back to the whole tree: the cut item is hidden while the buffer holds it.
    search->announce(QString());
    QCOMPARE(m_manager->data(), TKTreeItemOldPtr(root));
    QVERIFY(rome->isHidden());
    m_manager->emptyCutPasteBuffer();
    QVERIFY(!rome->isHidden());
    Q_UNUSED(other);
    root->setModified(false, true);
}

// Runs under a plain QCoreApplication, so the tests need no display but still have the event loop
// for timers and results from other threads. The .moc file has to be included here because the
// class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDocumentManager)
#include "tst_documentmanager.moc"
