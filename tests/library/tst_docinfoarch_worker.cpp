// The library's file worker: scans with loading, saves, moves to the Trash and the move
// chain, with real files, the real file-processing thread and the real file locker.

#include "DocInfoArchFactory.h"
#include "Document.h"
#include "FileInfoArch.h"
#include "TKDocInfoArch.h"
#include "TKFileManager.h"
#include "TKFileProcessingThread.h"
#include "TKLog.h"
#include "tst_metadata_media.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

using namespace MetaMedia;

namespace {

// Records the worker's callbacks in the order they arrive and keeps the last tree and results. A
// scan adds "found" and then "loaded", so a test that scans twice with one delegate waits for two
// calls and then for four before it looks at loadResult.
struct FakeDelegate : TKDocInfoArchDelegate {
    QStringList calls;
    bool allOnMainThread = true;
    DocumentPtr foundRoot;
    TKDocInfoArchLoadResultPtr loadResult;
    TKDocInfoArchSaveResultPtr saveResult;
    std::function<void(const DocumentPtr&)> onFound;

    // Compares the current thread with the application object's thread. The flag is cleared on the
    // first call from elsewhere and not set again, so one check at the end of a test covers all
    // the calls before it.
    void note(const QString& call)
    {
        calls << call;
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            allOnMainThread = false;
    }
    // foundRoot is stored before the hook runs. What the hook changes on the tree here, such as
    // the reload flags, decides what the worker reads before it reports "loaded".
    void docsFound(const DocumentPtr& root) override
    {
        note(QStringLiteral("found"));
        foundRoot = root;
        if (onFound)
            onFound(root);
    }
    void docsLoaded(const TKDocInfoArchLoadResultPtr& result) override
    {
        note(QStringLiteral("loaded"));
        loadResult = result;
    }
    void docsSaved(const TKDocInfoArchSaveResultPtr& result) override
    {
        note(QStringLiteral("saved"));
        saveResult = result;
    }
};

// Waits until every request posted to the file-processing thread so far has run.
bool drainFileThread()
{
    // The flag is shared with the posted request because the wait below can give up after ten
    // seconds. A request that ran later would otherwise write to a local variable that no longer
    // exists.
    auto done = std::make_shared<std::atomic<bool>>(false);
    TKFileProcessingThread::instance().post([done] { done->store(true); });
    QElapsedTimer t;
    t.start();
    // Events have to be handled while waiting: a move on the file thread waits for steps it runs
    // on the main thread, so simply blocking here would keep both threads waiting until the time
    // ran out.
    while (!done->load() && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // One more pass delivers what the last requests queued for the main thread just before the
    // flag was seen. A move waiting for a held recording is not covered: the drain succeeds while
    // such a move is still pending.
    QCoreApplication::processEvents();
    return done->load();
}

// Lists the direct children only, sorted so that the order of the scan doesn't matter. The item
// must not be null.
QStringList titles(const TKTreeItemOldPtr& item)
{
    QStringList result;
    for (const TKTreeItemOldPtr& child : item->childItems())
        result << child->title();
    result.sort();
    return result;
}

TKDocumentInfoPtr docAt(const DocumentPtr& root, const QString& path)
{
    return root->docInfoByPath(path);
}

} // namespace

// Tests take two routes. Calling findDocs and load directly does the work on the test's own thread
// and returns the outcome, while findAndLoadDocsInFolder, startSaving, moveDocFiles and
// deleteDocFiles answer later, so their effects are awaited with QTRY macros or drainFileThread.
// Each test gets a new library folder, but the folder source and the move hook are static and have
// to be reset around it.
class TstDocInfoArchWorker : public QObject {
    Q_OBJECT

    QTemporaryDir* m_dir = nullptr;
    // A subfolder of the temporary folder, not the folder itself, so that a test can put something
    // beside the library and still have it removed at the end.
    QString m_lib;

    QString lib(const QString& relative) const { return m_lib + QLatin1Char('/') + relative; }

    // A recording with metadata (notes) at the relative path.
    bool storedRecording(const QString& relative, const QString& notes = QStringLiteral("notes"))
    {
        // Makes the audio first and then stores metadata in it, with the title taken from the file
        // name: "G1/In.m4a" gets the title "In". Missing folders are created. Calling it again for
        // the same path with other notes is how a test changes a recording on disk.
        const QString path = lib(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (!makeRecording(path))
            return false;
        DocumentPtr doc = recordingDoc(QFileInfo(path).completeBaseName(), notes);
        return DocInfoArchFactory::instance().fileArch()->saveObject(doc.get(), path);
    }

    // The live tree of the library folder, scanned and loaded on this thread.
    DocumentPtr liveTree()
    {
        // The scan only builds the items; load then reads their metadata into the same tree, which
        // is what the saving and moving tests edit.
        DocumentPtr root = TKDocInfoArch::findDocs(m_lib, {QStringLiteral("m4a")}, true);
        TKDocInfoArch worker;
        worker.load(root, true);
        // Loading can leave items marked as modified, for instance a recording without metadata.
        // Clearing the marks through the whole tree means that a later save sees just the test's
        // own edits.
        root->setModified(false, true);
        return root;
    }

private slots:
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        m_lib = m_dir->filePath(QStringLiteral("Library"));
        QVERIFY(QDir().mkpath(m_lib));
        const QString folder = m_lib;
        // The source is static and outlives this function, so it captures its own copy of the
        // path.
        TKDocumentInfo::setLibraryFolderSource([folder] { return folder; });
        TKDocInfoArch::setMoveHookForTesting({});
    }
    void cleanup()
    {
        // Requests still queued may use the folder, its source or the hook, so they have to finish
        // before any of these is taken away.
        QVERIFY(drainFileThread());
        TKDocInfoArch::setMoveHookForTesting({});
        TKDocumentInfo::setLibraryFolderSource({});
        // Deleting the QTemporaryDir object also removes the folder and everything in it.
        delete m_dir;
        m_dir = nullptr;
    }

    void scanOfNothingDeliversNil_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("missing folder") << "missing";
        QTest::newRow("empty path") << "";
    }
    // Both callbacks come even when there is nothing to scan, with null in place of the tree and
    // the result, so a delegate that waits for "loaded" isn't left waiting.
    void scanOfNothingDeliversNil()
    {
        QFETCH(QString, path);
        FakeDelegate delegate;
        TKDocInfoArch worker;
        worker.setDelegate(&delegate);
        // lib() of an empty string would give the library folder with a slash after it, which
        // exists. The empty path is therefore passed as it is.
        worker.findAndLoadDocsInFolder(path.isEmpty() ? QString() : lib(path), {QStringLiteral("m4a")}, true);
        QTRY_COMPARE(delegate.calls, QStringList({QStringLiteral("found"), QStringLiteral("loaded")}));
        QVERIFY(!delegate.foundRoot);
        QVERIFY(!delegate.loadResult);
        QVERIFY(delegate.allOnMainThread);
    }

    void scanFindsAndLoadsRecordings()
    {
        QVERIFY2(storedRecording(QStringLiteral("Top.m4a"), QStringLiteral("top notes")), qPrintable(lastError()));
        // Made without stored metadata and with an upper-case extension: it must be found all the
        // same, and end up marked as modified.
        QVERIFY2(makeRecording(lib(QStringLiteral("UPPER.M4A"))), qPrintable(lastError()));
        // Ends in the letters of the extension but has no dot before them, so it must not be taken
        // for a recording.
        QVERIFY2(makeRecording(lib(QStringLiteral("Talkm4a"))), qPrintable(lastError()));
        QVERIFY2(makeRecording(lib(QStringLiteral(".hidden.m4a"))), qPrintable(lastError()));
        // A leftover temporary at the top, with another two folders down below: both must be gone
        // after the scan, which shows that the clean-up reaches nested folders.
        QVERIFY(writeFile(lib(QStringLiteral(".Top.m4a.murmelo-tmp-AbCdEf")), "half a copy"));
        QVERIFY(writeFile(lib(QStringLiteral("notes.txt")), "text"));
        QVERIFY2(storedRecording(QStringLiteral("G1/In.m4a")), qPrintable(lastError()));
        QVERIFY(QDir().mkpath(lib(QStringLiteral("G2"))));
        QVERIFY(QDir().mkpath(lib(QStringLiteral("G1/Deep"))));
        QVERIFY(writeFile(lib(QStringLiteral("G1/Deep/.x.m4a.murmelo-tmp-123456")), "stale"));

        FakeDelegate delegate;
        // The manager pre-fills unchanged items while the worker waits: such an item is not
        // read again.
        delegate.onFound = [this](const DocumentPtr& root) {
            // With the flag cleared, the load passes over this item. Its description therefore
            // stays empty although the file has notes, and that is how the test can tell that it
            // was not read.
            if (TKDocumentInfoPtr in = root->docInfoByPath(lib(QStringLiteral("G1/In.m4a"))))
                in->setNeedsReloading(false);
        };
        TKDocInfoArch worker;
        worker.setDelegate(&delegate);
        worker.findAndLoadDocsInFolder(m_lib, {QStringLiteral("m4a")}, true);
        QTRY_COMPARE(delegate.calls.size(), 2);
        QCOMPARE(delegate.calls, QStringList({QStringLiteral("found"), QStringLiteral("loaded")}));

        QVERIFY(delegate.allOnMainThread);
        QVERIFY(delegate.loadResult);
        DocumentPtr root = delegate.loadResult->docsToLoad;
        // Both callbacks deliver the same tree object: loading fills it in place, so pointers
        // taken when it was found stay good.
        QCOMPARE(root, delegate.foundRoot);
        QCOMPARE(titles(root), QStringList({QStringLiteral("G1"), QStringLiteral("G2"), QStringLiteral("Top"),
                                            QStringLiteral("UPPER")}));
        QVERIFY(!QFileInfo::exists(lib(QStringLiteral(".Top.m4a.murmelo-tmp-AbCdEf"))));
        QVERIFY(!QFileInfo::exists(lib(QStringLiteral("G1/Deep/.x.m4a.murmelo-tmp-123456"))));

        auto top = std::dynamic_pointer_cast<Document>(docAt(root, lib(QStringLiteral("Top.m4a"))));
        QVERIFY(top);
        QCOMPARE(top->description(), QStringLiteral("top notes"));
        QVERIFY(!top->needsReloading());
        auto upper = std::dynamic_pointer_cast<Document>(docAt(root, lib(QStringLiteral("UPPER.M4A"))));
        QVERIFY(upper);
        QVERIFY(upper->modified()); // no metadata yet: the next save writes it
        // With no metadata stored, the length can only come from the audio itself. The tolerance
        // allows for an encoded length that isn't exactly one second.
        QVERIFY(qAbs(upper->duration() - 1.0) < 0.1);
        auto in = std::dynamic_pointer_cast<Document>(docAt(root, lib(QStringLiteral("G1/In.m4a"))));
        QVERIFY(in);
        QVERIFY(in->description().isEmpty()); // pre-filled: not read
        // loadedDocs holds the items whose metadata was really read: Top is in it, In was passed
        // over and UPPER had none to read. The tree still counts as fully loaded, because none of
        // the three needs reloading any more.
        QVERIFY(delegate.loadResult->loadedDocs.contains(top));
        QVERIFY(!delegate.loadResult->loadedDocs.contains(in));
        QVERIFY(!delegate.loadResult->loadedDocs.contains(upper));
        QVERIFY(root->isAllItemsLoaded());
    }

    // A held recording is still listed, but it keeps its reload flag and is not marked as
    // modified. If it were, the next save would try to write an item whose metadata had never been
    // read.
    void scanLeavesLockedRecordingForLater()
    {
        QVERIFY2(storedRecording(QStringLiteral("Busy.m4a")), qPrintable(lastError()));
        LockHolder holder(lib(QStringLiteral("Busy.m4a")));
        QVERIFY(holder.hold());
        FakeDelegate delegate;
        TKDocInfoArch worker;
        worker.setDelegate(&delegate);
        worker.findAndLoadDocsInFolder(m_lib, {QStringLiteral("m4a")}, false);
        QTRY_COMPARE(delegate.calls.size(), 2);
        // Not recursive: the folder alone.
        QVERIFY(delegate.loadResult->docsToLoad->childItems().isEmpty());
        // The extension is given in upper case and with its dot, and must still match Busy.m4a.
        // The call count goes to four because the delegate has already had two calls from the
        // first scan.
        worker.findAndLoadDocsInFolder(m_lib, {QStringLiteral(".M4A")}, true);
        QTRY_COMPARE(delegate.calls.size(), 4);
        DocumentPtr root = delegate.loadResult->docsToLoad;
        auto busy = docAt(root, lib(QStringLiteral("Busy.m4a")));
        QVERIFY(busy);
        QVERIFY(busy->needsReloading());
        QVERIFY(!busy->modified());
        QVERIFY(!delegate.loadResult->loadedDocs.contains(busy));
    }

    // A scan that finds a change while the last delivered one still holds builds only what
    // changed: a recording and a folder found as they were come as stand-ins (the folder
    // without children). A stand-in the delegate takes is not read; one it leaves is read
    // like a new item, a folder with everything in it.
    void changedScanBuildsOnlyWhatChanged_data()
    {
        QTest::addColumn<bool>("take");
        QTest::newRow("the delegate takes the stand-ins") << true;
        QTest::newRow("the delegate leaves them") << false;
    }
    void changedScanBuildsOnlyWhatChanged()
    {
        QFETCH(bool, take);
        for (const char* name : {"Top.m4a", "G1/In.m4a", "G1/Other.m4a", "G2/Far.m4a"})
            QVERIFY2(storedRecording(QLatin1String(name)), qPrintable(lastError()));
        FakeDelegate delegate;
        TKDocInfoArch worker;
        worker.setDelegate(&delegate);
        worker.setSkipsUnchangedScans(true);
        worker.findAndLoadDocsInFolder(m_lib, {QStringLiteral("m4a")}, true);
        QTRY_COMPARE(delegate.calls.size(), 2);
        bool anyStandIn = false;
        // Walks the whole tree and can only turn anyStandIn on. It has to be reset before the walk
        // is used again.
        std::function<void(const TKTreeItemOldPtr&)> look = [&](const TKTreeItemOldPtr& item) {
            anyStandIn = anyStandIn || item->sameAsLive();
            for (const TKTreeItemOldPtr& c : item->childItems())
                look(c);
        };
        look(delegate.loadResult->docsToLoad);
        QVERIFY(!anyStandIn); // the first scan builds everything

        // Changing In.m4a means that G1 has to be built anew, while Other.m4a beside it, Top.m4a
        // and the whole of G2 are as they were.
        QVERIFY2(storedRecording(QStringLiteral("G1/In.m4a"), QStringLiteral("changed notes")), qPrintable(lastError()));
        QStringList standIns;
        delegate.onFound = [&](const DocumentPtr& root) {
            std::function<void(const TKTreeItemOldPtr&)> collect = [&](const TKTreeItemOldPtr& item) {
                if (item->sameAsLive()) {
                    // Notes the title and the number of children. "G2/0" shows that the folder
                    // came without its children, although Far.m4a is in it on disk.
                    standIns << item->title() + QLatin1Char('/') + QString::number(item->childItems().size());
                    if (take)
                        item->setNeedsReloading(false);
                }
                for (const TKTreeItemOldPtr& c : item->childItems())
                    collect(c);
            };
            collect(root);
        };
        worker.findAndLoadDocsInFolder(m_lib, {QStringLiteral("m4a")}, true);
        QTRY_COMPARE(delegate.calls.size(), 4);
        standIns.sort();
        QCOMPARE(standIns, QStringList({QStringLiteral("G2/0"), QStringLiteral("Other/0"), QStringLiteral("Top/0")}));

        const DocumentPtr root = delegate.loadResult->docsToLoad;
        auto in = std::dynamic_pointer_cast<Document>(docAt(root, lib(QStringLiteral("G1/In.m4a"))));
        QVERIFY(in);
        QCOMPARE(in->description(), QStringLiteral("changed notes"));
        const TKTreeItemOldPtr g2 = docAt(root, lib(QStringLiteral("G2")));
        QVERIFY(g2);
        if (take) {
            // Only In has metadata to read (the folders have no description files yet).
            QCOMPARE(delegate.loadResult->loadedDocs, TKTreeItemOldList({in}));
            QVERIFY(g2->childItems().isEmpty());
            QVERIFY(g2->sameAsLive());
        } else {
            anyStandIn = false;
            look(root);
            QVERIFY(!anyStandIn);
            QCOMPARE(titles(g2), QStringList({QStringLiteral("Far")}));
            auto far = std::dynamic_pointer_cast<Document>(docAt(root, lib(QStringLiteral("G2/Far.m4a"))));
            QVERIFY(far);
            QCOMPARE(far->description(), QStringLiteral("notes"));
            QVERIFY(delegate.loadResult->loadedDocs.contains(far));
            QVERIFY(root->isAllItemsLoaded());
        }
        worker.setDelegate(nullptr);
    }

    // Large libraries are read on several threads at once; the outcome is the serial one.
    void manyRecordingsAreAllRead()
    {
        QVERIFY2(storedRecording(QStringLiteral("One.m4a"), QStringLiteral("shared notes")), qPrintable(lastError()));
        QFile one(lib(QStringLiteral("One.m4a")));
        QVERIFY(one.open(QIODevice::ReadOnly));
        // Copying the bytes of one finished recording is much quicker than encoding 180 of them.
        // All the copies carry the metadata of a document titled "One", so the title check below
        // also shows that the title follows the file name.
        const QByteArray bytes = one.readAll();
        for (int g = 0; g < 3; ++g) {
            QVERIFY(QDir().mkpath(lib(QStringLiteral("G%1").arg(g))));
            for (int r = 0; r < 60; ++r)
                QVERIFY(writeFile(lib(QStringLiteral("G%1/R%2.m4a").arg(g).arg(r)), bytes));
        }
        // Random bytes with a recording's name: the item stays in the tree and still needs
        // reloading, and the failure must not disturb the reading of the others.
        QVERIFY(makeRandomFile(lib(QStringLiteral("G0/Damaged.m4a")), 20000));
        LockHolder holder(lib(QStringLiteral("G1/R7.m4a")));
        QVERIFY(holder.hold());

        DocumentPtr root = TKDocInfoArch::findDocs(m_lib, {QStringLiteral("m4a")}, true);
        TKDocInfoArch worker;
        const TKTreeItemOldList loaded = worker.load(root, true);
        // One.m4a and 3 * 60 copies make 181; less the held R7 that is 180. Damaged.m4a is not
        // counted, since it can't be read.
        QCOMPARE(loaded.size(), 1 + 3 * 60 - 1);
        for (const TKTreeItemOldPtr& item : loaded) {
            auto doc = std::dynamic_pointer_cast<Document>(item);
            QCOMPARE(doc->description(), QStringLiteral("shared notes"));
            QVERIFY(!doc->needsReloading());
            QVERIFY(!doc->isLoading());
            QCOMPARE(doc->title(), QFileInfo(doc->storedPath()).completeBaseName());
        }
        QVERIFY(docAt(root, lib(QStringLiteral("G1/R7.m4a")))->needsReloading());
        QVERIFY(!docAt(root, lib(QStringLiteral("G1/R7.m4a")))->modified());
        QVERIFY(docAt(root, lib(QStringLiteral("G0/Damaged.m4a")))->needsReloading());
        // The skipped and the failed item must not leave the tree looking as if a load were still
        // going on.
        QVERIFY(!root->isLoading());
    }

    void saveWithNothingModifiedAnswersAtOnce()
    {
        FakeDelegate delegate;
        TKDocInfoArch worker;
        worker.setDelegate(&delegate);
        worker.startSaving(nullptr, true);
        // Compared without waiting: with nothing to save, the answer comes from within startSaving
        // itself, and a null result stands for "nothing was saved".
        QCOMPARE(delegate.calls, QStringList({QStringLiteral("saved")}));
        QVERIFY(!delegate.saveResult);
        QVERIFY2(storedRecording(QStringLiteral("A.m4a")), qPrintable(lastError()));
        DocumentPtr root = liveTree();
        worker.startSaving(root, true);
        QCOMPARE(delegate.calls.size(), 2); // synchronously, nothing queued
        QVERIFY(!delegate.saveResult);
    }

    void saveWritesModifiedItemsOfACopy()
    {
        QVERIFY2(storedRecording(QStringLiteral("A.m4a")), qPrintable(lastError()));
        QVERIFY2(storedRecording(QStringLiteral("Busy.m4a")), qPrintable(lastError()));
        DocumentPtr root = liveTree();
        auto a = std::dynamic_pointer_cast<Document>(docAt(root, lib(QStringLiteral("A.m4a"))));
        auto busy = std::dynamic_pointer_cast<Document>(docAt(root, lib(QStringLiteral("Busy.m4a"))));
        a->setDescription(QStringLiteral("edited"));
        busy->setDescription(QStringLiteral("edited too"));
        DocumentPtr group = Document::doc();
        group->setIsGroup(true);
        group->setTitle(QStringLiteral("New group"));
        QVERIFY(root->addChild(group));
        // Taken before the save, to show at the end that the held recording was not changed by a
        // single byte.
        const QByteArray busyHash = fileHash(lib(QStringLiteral("Busy.m4a")));

        LockHolder holder(lib(QStringLiteral("Busy.m4a")));
        QVERIFY(holder.hold());
        FakeDelegate delegate;
        TKDocInfoArch worker;
        worker.setDelegate(&delegate);
        worker.startSaving(root, true);
        // The marks are cleared before the files are written, so an edit made while the save is
        // running marks the live item anew and is picked up by the next save.
        QVERIFY(root->modifiedItems().isEmpty()); // cleared at once on the live tree
        QTRY_COMPARE(delegate.calls, QStringList({QStringLiteral("saved")}));
        QVERIFY(delegate.allOnMainThread);
        const TKDocInfoArchSaveResultPtr result = delegate.saveResult;
        QVERIFY(result);
        // The worker writes from a copy of the tree, which leaves the live one free to change
        // meanwhile. The copy keeps the IDs, and through them a failed item is matched with its
        // live one.
        QVERIFY(result->docsToSave != root);
        QStringList saved;
        for (const TKTreeItemOldPtr& item : result->savedDocs)
            saved << item->title();
        QVERIFY2(saved.contains(QStringLiteral("A")) && saved.contains(QStringLiteral("New group")), qPrintable(saved.join(',')));
        QVERIFY(!saved.contains(QStringLiteral("Busy")));
        // The failed one is still modified in the copy, for the manager to mark again.
        QVERIFY(result->docsToSave->itemByID(busy->ID())->modified());
        // The new group had no folder on disk: saving it creates the folder along with its
        // description file.
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("New group/.folder_info.xml"))));
        QVERIFY(DocInfoArchFactory::instance().fileArch()->infoFromMeta(lib(QStringLiteral("A.m4a")))->value(QStringLiteral("comments"))
                    .endsWith(QStringLiteral(" - edited;\n")));
        QCOMPARE(fileHash(lib(QStringLiteral("Busy.m4a"))), busyHash);
    }

    void renameOntoExistingNameTakesFreeName()
    {
        QVERIFY2(storedRecording(QStringLiteral("A.m4a")), qPrintable(lastError()));
        QVERIFY2(storedRecording(QStringLiteral("B.m4a")), qPrintable(lastError()));
        const QByteArray bHash = fileHash(lib(QStringLiteral("B.m4a")));
        DocumentPtr root = liveTree();
        TKDocumentInfoPtr a = docAt(root, lib(QStringLiteral("A.m4a")));
        const QString oldID = a->ID();
        // Setting the title changes the item alone. The file follows when moveDocFiles builds a
        // path from the title and the parent; here that gives B.m4a, which is taken, so the file
        // becomes "B 1.m4a".
        a->setTitle(QStringLiteral("B"));

        TKDocInfoArch worker;
        TKLogCapture log;
        worker.moveDocFiles(a);
        QTRY_COMPARE(a->storedPath(), lib(QStringLiteral("B 1.m4a")));
        QVERIFY(a->ID() != oldID);
        QVERIFY(drainFileThread());
        QVERIFY(!QFileInfo::exists(lib(QStringLiteral("A.m4a"))));
        QCOMPARE(fileHash(lib(QStringLiteral("B.m4a"))), bHash);
        // The move gives the item a new ID, and the file must carry the same one. Otherwise the
        // next scan would see a different recording.
        const QString xml = DocInfoArchFactory::instance().fileArch()->infoFromMeta(lib(QStringLiteral("B 1.m4a")))->value(QStringLiteral("xml"));
        QVERIFY2(xml.contains(a->ID()), qPrintable(xml));
        QVERIFY(log.contains(QStringLiteral("FILES::Moved file")));

        // Built path equal to the current one: no move, nothing changes.
        const QString id = a->ID();
        // The title now builds exactly the path the file already has. Its own file must not count
        // as a name that is taken, or the recording would get another number with each call.
        a->setTitle(QStringLiteral("B 1"));
        worker.moveDocFiles(a);
        QVERIFY(drainFileThread());
        QCOMPARE(a->storedPath(), lib(QStringLiteral("B 1.m4a")));
        QCOMPARE(a->ID(), id);
    }

    void failedMoveLeavesTheLiveItem()
    {
        QVERIFY2(storedRecording(QStringLiteral("A.m4a")), qPrintable(lastError()));
        DocumentPtr root = liveTree();
        TKDocumentInfoPtr a = docAt(root, lib(QStringLiteral("A.m4a")));
        const QString oldID = a->ID();
        a->setTitle(QStringLiteral("C"));
        // The hook is asked before a rename with the old and the new path; false makes the move
        // fail as if the file system had refused it.
        TKDocInfoArch::setMoveHookForTesting([](const QString&, const QString&) { return false; });
        TKLogCapture log;
        TKDocInfoArch worker;
        worker.moveDocFiles(a);
        QVERIFY(drainFileThread());
        QCOMPARE(a->storedPath(), lib(QStringLiteral("A.m4a")));
        QCOMPARE(a->ID(), oldID);
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("A.m4a"))));
        QVERIFY(!QFileInfo::exists(lib(QStringLiteral("C.m4a"))));
        QVERIFY(log.contains(QStringLiteral("ERROR::!!!Unable to move file")));
        // The next attempt, with the file system working again, moves it.
        TKDocInfoArch::setMoveHookForTesting({});
        // The item still has the title "C" after the failure, so the same call simply tries the
        // same move again.
        worker.moveDocFiles(a);
        QTRY_COMPARE(a->storedPath(), lib(QStringLiteral("C.m4a")));
    }

    // The move's hops to the main thread wait: a scan queued right behind the move sees the
    // file at its new place, never half way.
    void scanQueuedBehindAMoveSeesItDone()
    {
        QVERIFY2(storedRecording(QStringLiteral("A.m4a")), qPrintable(lastError()));
        DocumentPtr root = liveTree();
        TKDocumentInfoPtr a = docAt(root, lib(QStringLiteral("A.m4a")));
        a->setTitle(QStringLiteral("D"));
        FakeDelegate delegate;
        TKDocInfoArch worker;
        worker.setDelegate(&delegate);
        worker.moveDocFiles(a);
        // Queued without waiting for the move. The tree found must hold D alone: A as well, or
        // neither of them, would mean that the scan had run in the middle of the move.
        worker.findAndLoadDocsInFolder(m_lib, {QStringLiteral("m4a")}, true);
        QTRY_COMPARE(delegate.calls.size(), 2);
        QCOMPARE(titles(delegate.foundRoot), QStringList({QStringLiteral("D")}));
        QCOMPARE(a->storedPath(), lib(QStringLiteral("D.m4a")));
        auto found = std::dynamic_pointer_cast<Document>(docAt(delegate.loadResult->docsToLoad, lib(QStringLiteral("D.m4a"))));
        QVERIFY(found);
        QCOMPARE(found->ID(), a->ID()); // the moved file already carries the new ID
    }

    // A name taken between the choice of the new place and the rename is never overwritten.
    void nameTakenAtTheLastMomentIsNotOverwritten()
    {
        QVERIFY2(storedRecording(QStringLiteral("A.m4a")), qPrintable(lastError()));
        DocumentPtr root = liveTree();
        TKDocumentInfoPtr a = docAt(root, lib(QStringLiteral("A.m4a")));
        a->setTitle(QStringLiteral("C"));
        const QString intruder = lib(QStringLiteral("C.m4a"));
        auto first = std::make_shared<std::atomic<bool>>(true);
        // Puts the other file in place just once, after C.m4a was chosen as free and before the
        // rename. exchange(false) gives true on the first call only, so the second attempt, to "C
        // 1.m4a", goes through undisturbed.
        TKDocInfoArch::setMoveHookForTesting([first, intruder](const QString&, const QString& to) {
            if (first->exchange(false) && to == intruder)
                writeFile(intruder, "someone else's file");
            // Returning true lets the attempt go on, so it is the rename itself that has to refuse
            // the existing file.
            return true;
        });
        TKDocInfoArch worker;
        worker.moveDocFiles(a);
        QTRY_COMPARE(a->storedPath(), lib(QStringLiteral("C 1.m4a")));
        QVERIFY(drainFileThread());
        QFile f(intruder);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("someone else's file"));
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("C 1.m4a"))));
        QVERIFY(!QFileInfo::exists(lib(QStringLiteral("A.m4a"))));
    }

    void groupMoveRebuildsChildPathsAndWaitsForLockedRecordings()
    {
        QVERIFY2(storedRecording(QStringLiteral("G/R.m4a")), qPrintable(lastError()));
        QVERIFY2(storedRecording(QStringLiteral("G/S.m4a")), qPrintable(lastError()));
        DocumentPtr root = liveTree();
        TKDocumentInfoPtr g = docAt(root, lib(QStringLiteral("G")));
        TKDocumentInfoPtr r = docAt(root, lib(QStringLiteral("G/R.m4a")));
        QVERIFY(g && r);
        const QString oldID = g->ID();
        g->setTitle(QStringLiteral("H"));

        // R is being played (held by another thread): the folder waits.
        LockHolder holder(lib(QStringLiteral("G/R.m4a")));
        QVERIFY(holder.hold());
        TKDocInfoArch worker;
        worker.moveDocFiles(g);
        QVERIFY(drainFileThread());
        // The drain has shown that the waiting move doesn't hold up the file thread. The extra
        // time gives a move that ignored the lock the chance to show itself.
        QTest::qWait(200);
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("G/R.m4a"))));
        QCOMPARE(g->storedPath(), lib(QStringLiteral("G")));
        holder.release();

        // Nobody asks for the move again: the waiting one completes by itself once the recording
        // is released.
        QTRY_COMPARE(g->storedPath(), lib(QStringLiteral("H")));
        QVERIFY(g->ID() != oldID);
        // Only the folder was moved, yet the stored path of the recording in it has to follow, or
        // its next save would go to a place that is gone.
        QCOMPARE(r->storedPath(), lib(QStringLiteral("H/R.m4a")));
        QVERIFY(drainFileThread());
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("H/R.m4a"))));
        QVERIFY(!QFileInfo::exists(lib(QStringLiteral("G"))));
        QFile info(lib(QStringLiteral("H/.folder_info.xml")));
        QVERIFY(info.open(QIODevice::ReadOnly));
        const QString xml = QString::fromUtf8(info.readAll());
        QVERIFY2(xml.contains(g->ID()), qPrintable(xml));
        QVERIFY2(xml.contains(r->ID()), qPrintable(xml)); // the stored child order survives
    }

    void moveIntoAGroupWhoseFolderIsNotWrittenYet()
    {
        QVERIFY2(storedRecording(QStringLiteral("A.m4a")), qPrintable(lastError()));
        DocumentPtr root = liveTree();
        TKDocumentInfoPtr a = docAt(root, lib(QStringLiteral("A.m4a")));
        DocumentPtr group = Document::doc();
        group->setIsGroup(true);
        group->setTitle(QStringLiteral("Fresh"));
        QVERIFY(root->addChild(group));
        // Taking an item out of the tree leaves its file alone. Under its new parent the path
        // built for it becomes Fresh/A.m4a, and since the group was never saved, the move has to
        // create that folder first.
        QVERIFY(root->deleteItem(a));
        QVERIFY(group->addChild(a));
        TKDocInfoArch worker;
        worker.moveDocFiles(a);
        QTRY_COMPARE(a->storedPath(), lib(QStringLiteral("Fresh/A.m4a")));
        QVERIFY(drainFileThread());
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("Fresh/A.m4a"))));
    }

    // "@" stands for the library folder, whose path is known only once init has run. A path counts
    // as inside only when it is below the folder, so the folder itself is refused in each of its
    // spellings.
    void pathGuard_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("inside");
        QTest::newRow("a recording") << "@/A.m4a" << true;
        QTest::newRow("a nested group") << "@/G/H" << true;
        QTest::newRow("the library folder") << "@" << false;
        QTest::newRow("the library folder with a slash") << "@/" << false;
        QTest::newRow("the library folder with a dot") << "@/." << false;
        QTest::newRow("its parent") << "@/.." << false;
        // The first ".." cancels G and the second leaves the library, so the path ends at Other
        // beside it, although as text it begins with the library's path.
        QTest::newRow("escaping with ..") << "@/G/../../Other" << false;
        // Becomes ".../Library2/A.m4a", which a plain comparison of the first characters would
        // accept. The match has to end at a folder boundary.
        QTest::newRow("a sibling with the same prefix") << "@2/A.m4a" << false;
        QTest::newRow("the root") << "/" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("relative") << "Library/A.m4a" << false;
    }
    void pathGuard()
    {
        QFETCH(QString, path);
        QFETCH(bool, inside);
        path.replace(QLatin1Char('@'), m_lib);
        QCOMPARE(TKDocInfoArch::isInsideLibrary(path, m_lib), inside);
        // With no library folder known, nothing is inside it, not even a path that would otherwise
        // pass.
        QVERIFY(!TKDocInfoArch::isInsideLibrary(m_lib + QStringLiteral("/A.m4a"), QString()));
    }

    void deleteRefusesPathsOutsideTheLibrary_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("empty stored path") << "";
        QTest::newRow("the library folder") << "@";
        QTest::newRow("escaping with ..") << "@/../Other";
        QTest::newRow("the root") << "/";
    }
    void deleteRefusesPathsOutsideTheLibrary()
    {
        QFETCH(QString, path);
        path.replace(QLatin1Char('@'), m_lib);
        // Gives the ".." row a real folder beside the library, so that a wrong deletion would be
        // seen.
        QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("Other"))));
        QVERIFY2(storedRecording(QStringLiteral("A.m4a")), qPrintable(lastError()));
        TKLogCapture log;
        TKDocInfoArch worker;
        if (path.isEmpty()) {
            // A detached item without a stored path would build the library folder itself.
            DocumentPtr detached = Document::doc();
            detached->setIsGroup(true);
            worker.deleteDocFiles(detached);
        } else {
            worker.deleteDocFilesAtPath(path);
        }
        QVERIFY(drainFileThread());
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("A.m4a"))));
        QVERIFY(QFileInfo::exists(m_dir->filePath(QStringLiteral("Other"))));
        if (!path.isEmpty())
            QVERIFY(log.contains(QStringLiteral("Refused to delete")));
        // The static function is asked directly as well and must answer false for all the rows,
        // the empty path included.
        QVERIFY(!TKDocInfoArch::deleteFile(path, m_lib));
    }

    void deleteMovesToTheTrash()
    {
        QVERIFY2(storedRecording(QStringLiteral("Gone.m4a")), qPrintable(lastError()));
        QVERIFY2(storedRecording(QStringLiteral("Folder/In.m4a")), qPrintable(lastError()));
        DocumentPtr root = liveTree();
        TKDocumentInfoPtr gone = docAt(root, lib(QStringLiteral("Gone.m4a")));
        TKDocumentInfoPtr folder = docAt(root, lib(QStringLiteral("Folder")));
        // Removing the items from the tree doesn't touch the disk; the files go when
        // deleteDocFiles is called below.
        QVERIFY(root->deleteItem(gone));
        QVERIFY(root->deleteItem(folder));

        // A recording inside the folder is held by another thread: the folder waits.
        LockHolder holder(lib(QStringLiteral("Folder/In.m4a")));
        QVERIFY(holder.hold());
        TKLogCapture log;
        TKDocInfoArch worker;
        worker.deleteDocFiles(gone);
        worker.deleteDocFiles(folder);
        // Gone.m4a goes at once while the folder is still waiting: one held recording doesn't keep
        // back other deletions.
        QTRY_VERIFY(!QFileInfo::exists(lib(QStringLiteral("Gone.m4a"))));
        QVERIFY(drainFileThread());
        QTest::qWait(100);
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("Folder/In.m4a"))));
        holder.release();
        QTRY_VERIFY(!QFileInfo::exists(lib(QStringLiteral("Folder"))));
        QVERIFY(log.contains(QStringLiteral("FILES::Deleted file \"Gone.m4a\"")));
        QVERIFY(log.contains(QStringLiteral("FILES::Deleted folder \"Folder\"")));
        const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files");
        // The wildcard allows for a changed name when the Trash already holds a Gone.m4a from an
        // earlier run.
        QVERIFY(!QDir(trash).entryList({QStringLiteral("Gone*.m4a")}).isEmpty());

        // Already gone: counts as done.
        QVERIFY(TKDocInfoArch::deleteFile(lib(QStringLiteral("Gone.m4a")), m_lib));
        QVERIFY(log.contains(QStringLiteral("FILES::Try to delete non-existent file/folder \"Gone.m4a\"")));
    }

    void extensionsMatchWithTheirDot_data()
    {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QStringList>("normalized");
        QTest::newRow("bare") << QStringList{"m4a"} << QStringList{".m4a"};
        QTest::newRow("dotted upper") << QStringList{".M4A"} << QStringList{".m4a"};
        // Four entries become one: the empty and the blank one are dropped, and "M4A" in lower
        // case is the same as "m4a".
        QTest::newRow("empty entries dropped") << QStringList{"", " ", "m4a", "M4A"} << QStringList{".m4a"};
    }
    void extensionsMatchWithTheirDot()
    {
        QFETCH(QStringList, given);
        QFETCH(QStringList, normalized);
        QCOMPARE(TKDocInfoArch::normalizedExtensions(given), normalized);
    }
};

// Runs the tests under a QCoreApplication, without a display. Its event loop delivers the worker's
// callbacks, and its thread is the one FakeDelegate compares with.
QTEST_GUILESS_MAIN(TstDocInfoArchWorker)
#include "tst_docinfoarch_worker.moc"
