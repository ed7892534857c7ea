// What a rescan that finds a change does to the live tree: the change lands on its item,
// and the rest of the tree is not reached at all (the same objects, no notices, nothing read
// again), also after the library's own renames and deletes and when the live tree is edited
// while the scan runs. Real library folder, real files, the real file worker and its thread.

#include "DocInfoArchFactory.h"
#include "Document.h"
#include "FileInfoArch.h"
#include "FolderInfoArch.h"
#include "TKDocumentManager.h"
#include "TKFileManager.h"
#include "TKFileProcessingThread.h"
#include "sync/TKSyncThread.h"
#include "tests/support/TestLibrary.h"
#include "tests/support/TestMedia.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>

namespace {

using TestLibrary::childTitled;
using TestLibrary::quietConfig;
using TestLibrary::readBack;
using TestLibrary::saveNow;
using TestLibrary::scanNow;
using TestLibrary::settle;
using TestLibrary::touch;
using TestLibrary::writeGroupNotesFromOutside;
using TestLibrary::writeNotesFromOutside;

bool writeMarkerFromOutside(const QString& path, double offset, const QString& title)
{
    DocumentPtr doc = readBack(path);
    if (!doc || !doc->markers()->addMarkerAtOffset(offset, title))
        return false;
    doc->setModified(true);
    return DocInfoArchFactory::instance().fileArch()->saveObject(doc.get(), path);
}

// Listens to one live item and notes every change notice it sends.
class ItemSpy : public TKTreeItemOldDelegate {
public:
    void treeItemsChanged(const QStringList& ids) override
    {
        ++notices;
        for (const QString& id : ids)
            named.insert(id);
    }
    int notices = 0;
    QSet<QString> named;
};

class Listener : public TKDocumentManagerDelegate {
public:
    void docsReloaded() override { ++reloads; }
    int reloads = 0;
};

class SelectingTable : public TKTableControllerInterface {
public:
    void refresh() override {}
    TKTreeItemOldPtr currentGroup() override { return nullptr; }
    TKTreeItemOldPtr chiefSelectedItem() override { return chief; }
    TKSearchField* searchField() override { return nullptr; }
    void setSearchField(TKSearchField*) override {}
    void addDelegate(TKTableControllerDelegate*) override {}
    void removeDelegate(TKTableControllerDelegate*) override {}
    void setDataSource(TKTableControllerDataSource*) override {}
    TKTreeItemOldPtr chief;
};

void walk(const TKTreeItemOldPtr& item, const std::function<void(const TKTreeItemOldPtr&)>& fn)
{
    fn(item);
    for (const TKTreeItemOldPtr& c : item->childItems())
        walk(c, fn);
}

} // namespace

class TstRescanScope : public QObject {
    Q_OBJECT

    QTemporaryDir m_data; // this test's own XDG data folder (its Trash)
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TKDocumentManager> m_manager;
    SelectingTable m_table;
    Listener m_listener;
    // Every live item after the library settled, by ID, with a spy on it.
    QHash<QString, TKTreeItemOldPtr> m_before;
    QHash<QString, std::shared_ptr<ItemSpy>> m_spies;

    QString lib(const QString& relative) const { return m_dir->filePath(relative); }
    TKTreeItemOldPtr item(const QString& path) const { return m_manager->docByPath(lib(path)); }
    std::shared_ptr<Document> doc(const QString& path) const
    {
        return std::dynamic_pointer_cast<Document>(item(path));
    }

    // A recording at the top, b and c in group G, d and e in the collapsed group H; loaded,
    // saved and settled; then a spy on every live item.
    void makeLibrary()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        for (const char* name : {"a.m4a", "G/b.m4a", "G/c.m4a", "H/d.m4a", "H/e.m4a"})
            QVERIFY2(TestLibrary::makeRecording(lib(QLatin1String(name)), 0.2), qPrintable(TestMedia::lastError()));
        m_manager = std::make_unique<TKDocumentManager>(quietConfig(m_dir->path()));
        m_manager->setTableController(&m_table);
        m_manager->setDelegate(&m_listener);
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats().scansLoaded >= 1, 20000);
        const TKTreeItemOldPtr h = item("H");
        QVERIFY(h);
        h->setIsExpanded(false);
        doc("H/e.m4a")->setDescription(QStringLiteral("notes of e"));
        QVERIFY(doc("G/b.m4a")->markers()->addMarkerAtOffset(10.0, QStringLiteral("mark of b")));
        QVERIFY(settle(*m_manager));
        spyOnLiveTree();
    }

    void spyOnLiveTree()
    {
        removeSpies();
        walk(m_manager->rawData(), [&](const TKTreeItemOldPtr& i) {
            m_before.insert(i->ID(), i);
            auto spy = std::make_shared<ItemSpy>();
            i->addDelegate(spy.get());
            m_spies.insert(i->ID(), spy);
        });
    }

    void removeSpies()
    {
        for (auto it = m_spies.cbegin(); it != m_spies.cend(); ++it) {
            if (const TKTreeItemOldPtr i = m_before.value(it.key()))
                i->removeDelegate(it.value().get());
        }
        m_spies.clear();
        m_before.clear();
    }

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
        removeSpies();
        m_table.chief.reset();
        if (m_manager) {
            m_manager->setPrefillObserver({});
            m_manager->setTableController(nullptr);
            m_manager->setDelegate(nullptr);
            QVERIFY(TestLibrary::drainFileThread());
            m_manager.reset();
        }
        m_dir.reset();
    }

    // One change on disk: it lands, the root's listeners hear exactly the item it changed,
    // no other live item is replaced or sends a notice, and only the changed recording and
    // the groups above it are read (the description file of the other group is not).
    void oneChangeReachesOnlyItsItem_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("noticed"); // the item the notice names (library path)
        QTest::addColumn<int>("read");        // items whose metadata was read from disk
        QTest::newRow("changed file") << "changed file" << "G/b.m4a" << 3;
        QTest::newRow("marker added to a file") << "marker added" << "G/b.m4a" << 3;
        QTest::newRow("changed group description") << "changed group description" << "G" << 2;
        QTest::newRow("new file") << "new file" << "G" << 2; // no metadata yet
        QTest::newRow("removed file") << "removed file" << "G" << 2;
        QTest::newRow("touched folder") << "touched folder" << "" << 2;
        QTest::newRow("renamed file") << "renamed file" << "G/f.m4a" << 3;
        QTest::newRow("changed file in a collapsed group") << "collapsed group" << "H/d.m4a" << 3;
        QTest::newRow("changed file beside an unsaved edit") << "beside an edit" << "G/b.m4a" << 3;
        QTest::newRow("changed file of the selected item") << "selected" << "G/b.m4a" << 3;
    }
    void oneChangeReachesOnlyItsItem()
    {
        QFETCH(QString, change);
        QFETCH(QString, noticed);
        QFETCH(int, read);
        makeLibrary();
        const auto c = doc("G/c.m4a");
        const auto b = doc("G/b.m4a");
        QVERIFY(b && c);
        const QString cID = c->ID();
        if (change == QLatin1String("beside an edit")) {
            c->setDescription(QStringLiteral("typed, not saved yet"));
            spyOnLiveTree(); // the edit's own notice is not the scan's
        }
        if (change == QLatin1String("selected"))
            m_table.chief = b;

        if (change == QLatin1String("changed file") || change == QLatin1String("beside an edit")
            || change == QLatin1String("selected"))
            QVERIFY(writeNotesFromOutside(lib("G/b.m4a"), QStringLiteral("notes from outside")));
        else if (change == QLatin1String("marker added"))
            QVERIFY(writeMarkerFromOutside(lib("G/b.m4a"), 2.0, QStringLiteral("early")));
        else if (change == QLatin1String("changed group description"))
            QVERIFY(writeGroupNotesFromOutside(lib("G"), QStringLiteral("group notes from outside")));
        else if (change == QLatin1String("new file"))
            QVERIFY(TestLibrary::makeRecording(lib("G/n.m4a"), 0.2));
        else if (change == QLatin1String("removed file"))
            QVERIFY(QFile::remove(lib("G/c.m4a")));
        else if (change == QLatin1String("touched folder"))
            QVERIFY(touch(lib("G")));
        else if (change == QLatin1String("renamed file"))
            QVERIFY(QFile::rename(lib("G/c.m4a"), lib("G/f.m4a")));
        else if (change == QLatin1String("collapsed group"))
            QVERIFY(writeNotesFromOutside(lib("H/d.m4a"), QStringLiteral("notes from outside")));

        ItemSpy rootSpy;
        m_manager->rawData()->addDelegate(&rootSpy);
        const int unchanged = m_manager->stats().scansUnchanged;
        const int reloads = m_listener.reloads;
        QVERIFY(scanNow(*m_manager));
        m_manager->rawData()->removeDelegate(&rootSpy);
        QCOMPARE(m_manager->stats().scansUnchanged, unchanged);
        QCOMPARE(m_listener.reloads, reloads + 1);
        QCOMPARE(m_manager->stats().lastLoadedCount, read);

        // The change landed.
        if (change == QLatin1String("changed file") || change == QLatin1String("selected")) {
            QCOMPARE(b->description(), QStringLiteral("notes from outside"));
        } else if (change == QLatin1String("beside an edit")) {
            QCOMPARE(b->description(), QStringLiteral("notes from outside"));
            QCOMPARE(c->description(), QStringLiteral("typed, not saved yet"));
            QVERIFY(c->modified());
        } else if (change == QLatin1String("marker added")) {
            QCOMPARE(b->markers()->childsCount(), TKTreeItemOld::Index(2));
            QCOMPARE(b->markers()->childAtIndex(0)->title(), QStringLiteral("early"));
            QCOMPARE(b->markers()->childAtIndex(1)->title(), QStringLiteral("mark of b"));
        } else if (change == QLatin1String("changed group description")) {
            QCOMPARE(std::dynamic_pointer_cast<Document>(item("G"))->description(),
                     QStringLiteral("group notes from outside"));
        } else if (change == QLatin1String("new file")) {
            QVERIFY(childTitled(item("G"), QStringLiteral("n")));
        } else if (change == QLatin1String("removed file")) {
            QVERIFY(!m_manager->docByID(cID));
            QCOMPARE(item("G")->childsCount(), TKTreeItemOld::Index(1));
        } else if (change == QLatin1String("touched folder")) {
            QCOMPARE(item("G")->childsCount(), TKTreeItemOld::Index(2));
        } else if (change == QLatin1String("renamed file")) {
            QCOMPARE(item("G/f.m4a").get(), c.get()); // the same item, at its new name
            QCOMPARE(c->title(), QStringLiteral("f"));
        } else if (change == QLatin1String("collapsed group")) {
            QCOMPARE(doc("H/d.m4a")->description(), QStringLiteral("notes from outside"));
            QVERIFY(!item("H")->isExpanded());
        }
        if (change == QLatin1String("selected"))
            QCOMPARE(m_table.chief, TKTreeItemOldPtr(b));

        // Exactly the changed item was noticed, in one notice.
        const TKTreeItemOldPtr changed = noticed.isEmpty() ? nullptr : item(noticed);
        QVERIFY(noticed.isEmpty() || changed);
        const QSet<QString> expected = changed ? QSet<QString>{changed->ID()} : QSet<QString>();
        QCOMPARE(rootSpy.named, expected);
        QCOMPARE(rootSpy.notices, changed ? 1 : 0);
        // Every other live item is the same object as before and sent nothing; the
        // changed one and its ancestors relayed one notice each.
        QSet<const TKTreeItemOld*> relaying;
        for (TKTreeItemOldPtr p = changed; p; p = p->parent())
            relaying.insert(p.get());
        for (auto it = m_before.cbegin(); it != m_before.cend(); ++it) {
            const TKTreeItemOldPtr now = m_manager->docByID(it.key());
            if (change == QLatin1String("removed file") && it.key() == cID) {
                QVERIFY(!now);
                continue;
            }
            QVERIFY2(now == it.value(), qPrintable(it.value()->title()));
            QCOMPARE(m_spies.value(it.key())->notices, relaying.contains(now.get()) ? 1 : 0);
        }
        // What the scan took in passes for unchanged from now on.
        QVERIFY(settle(*m_manager));
    }

    // The library's own renames, moves and deletes: the next scan looks at the places they
    // touched, and only there (the other group's description file is not read again), also
    // when the file stayed where it was.
    void ownFileOperationsAreLookedAtWhereTheyTouched_data()
    {
        QTest::addColumn<QString>("operation");
        // Items whose metadata the scan after it read: the root; G and a renamed recording
        // carry edits not saved yet (their new child list, their new ID), which win over
        // the disk; a file whose delete failed is read again.
        QTest::addColumn<int>("read");
        QTest::newRow("renamed") << "renamed" << 1;
        QTest::newRow("deleted") << "deleted" << 1;
        QTest::newRow("delete that failed") << "delete failed" << 2;
    }
    void ownFileOperationsAreLookedAtWhereTheyTouched()
    {
        QFETCH(QString, operation);
        QFETCH(int, read);
        makeLibrary();
        const auto c = doc("G/c.m4a");
        QVERIFY(c);
        const QString cID = c->ID();
        if (operation == QLatin1String("renamed")) {
            c->setTitle(QStringLiteral("renamed"));
        } else {
            if (operation == QLatin1String("delete failed")) {
                // No Trash can be had: the move to it fails and the file stays.
                QVERIFY(TestMedia::writeFile(m_data.filePath(QStringLiteral("file")), "not a folder"));
                qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.filePath(QStringLiteral("file/data"))));
            }
            QVERIFY(*m_manager->deleteItemsWithIDs({cID}));
        }
        QVERIFY(TestLibrary::drainFileThread());
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
        QVERIFY(scanNow(*m_manager));
        QCOMPARE(m_manager->stats().lastLoadedCount, read);
        if (operation == QLatin1String("renamed")) {
            QVERIFY(QFileInfo::exists(lib("G/renamed.m4a")));
            QCOMPARE(item("G/renamed.m4a").get(), c.get());
            QCOMPARE(c->parent(), item("G"));
        } else if (operation == QLatin1String("deleted")) {
            QVERIFY(!QFileInfo::exists(lib("G/c.m4a")));
            QVERIFY(!item("G/c.m4a"));
        } else {
            QVERIFY(QFileInfo::exists(lib("G/c.m4a")));
            QVERIFY(item("G/c.m4a")); // back, as its file holds it
        }
        QCOMPARE(item("G")->childsCount(), TKTreeItemOld::Index(operation == QLatin1String("deleted") ? 1 : 2));
        QVERIFY(settle(*m_manager));
    }

    // A copy of a recording made outside the program lands in another group with the same
    // ID: the merge keeps the tree's IDs unique all the same.
    void copiedFileGetsAnIDOfItsOwn()
    {
        makeLibrary();
        QVERIFY(QFile::copy(lib("H/d.m4a"), lib("G/copy.m4a")));
        QVERIFY(scanNow(*m_manager));
        QVERIFY(item("G/copy.m4a"));
        QVERIFY(item("H/d.m4a"));
        QSet<QString> ids;
        int count = 0;
        walk(m_manager->rawData(), [&](const TKTreeItemOldPtr& i) {
            ids.insert(i->ID());
            ++count;
        });
        QCOMPARE(ids.size(), count);
        QVERIFY(settle(*m_manager));
    }

    // The live tree edited between the pre-fill and the merge, where the scan found nothing
    // changed: the edit stands, and nothing the live tree holds is lost.
    void editWhileTheScanRuns_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::newRow("recording of an unchanged group edited") << "edited";
        QTest::newRow("recording of an unchanged group moved to the changed one") << "moved";
        QTest::newRow("recording moved out of a changed group") << "moved out of a changed group";
        QTest::newRow("unchanged group taken out of the tree") << "taken out";
    }
    void editWhileTheScanRuns()
    {
        QFETCH(QString, edit);
        makeLibrary();
        const auto e = doc("H/e.m4a");
        QVERIFY(e);
        const QString eID = e->ID();
        const TKTreeItemOldPtr h = item("H");
        const QString hID = h->ID();
        QVERIFY(writeNotesFromOutside(lib("G/b.m4a"), QStringLiteral("notes from outside")));
        const bool moves = edit.startsWith(QLatin1String("moved"));
        if (edit == QLatin1String("moved out of a changed group"))
            QVERIFY(writeNotesFromOutside(lib("H/d.m4a"), QStringLiteral("notes of d from outside")));
        bool fired = false;
        m_manager->setPrefillObserver([&] {
            if (fired)
                return;
            fired = true;
            if (edit == QLatin1String("edited")) {
                e->setDescription(QStringLiteral("typed while the scan ran"));
            } else if (moves) {
                // e to the end of G.
                const TKIndexPath from = e->indexPath();
                const TKIndexPath to = item("G")->indexPath().indexPathByAddingIndex(2);
                QVERIFY(*m_manager->moveItemsAtPaths({from}, to));
            } else {
                QVERIFY(m_manager->rawData()->deleteChild(h));
            }
        });
        QVERIFY(scanNow(*m_manager));
        m_manager->setPrefillObserver({});
        QVERIFY(fired);
        QVERIFY(TestLibrary::drainFileThread());
        QCOMPARE(doc("G/b.m4a")->description(), QStringLiteral("notes from outside"));

        if (edit == QLatin1String("edited")) {
            QCOMPARE(m_manager->docByID(eID), TKTreeItemOldPtr(e));
            QCOMPARE(e->description(), QStringLiteral("typed while the scan ran"));
            QVERIFY(e->modified());
            QVERIFY(saveNow(*m_manager));
            QCOMPARE(readBack(lib("H/e.m4a"))->description(), QStringLiteral("typed while the scan ran"));
        } else if (moves) {
            // The tree's place wins and the file follows it, with its notes.
            QVERIFY(settle(*m_manager));
            const auto moved = doc("G/e.m4a");
            QVERIFY(moved);
            QCOMPARE(moved->parent(), item("G"));
            QCOMPARE(moved->description(), QStringLiteral("notes of e"));
            QVERIFY(!QFileInfo::exists(lib("H/e.m4a")));
            QCOMPARE(item("H")->childsCount(), TKTreeItemOld::Index(1));
        } else {
            // Not lost: the next scan has it again, as its folder holds it.
            QVERIFY(!m_manager->docByID(hID));
            QVERIFY(scanNow(*m_manager));
            const TKTreeItemOldPtr back = item("H");
            QVERIFY(back);
            QCOMPARE(back->childsCount(), TKTreeItemOld::Index(2));
            QCOMPARE(doc("H/e.m4a")->description(), QStringLiteral("notes of e"));
            QVERIFY(!back->isExpanded());
        }
    }
};

QTEST_GUILESS_MAIN(TstRescanScope)
#include "tst_rescanscope.moc"
