// The library list on the real library manager (sync off, a temporary library of real
// recordings): the model in live and search mode, the refresh that keeps selection,
// expansion and an open rename, the rename itself with its duplicate check, the selection
// lock, and the deletion with its confirmation.
#include "DocManagerViewController.h"
#include "FakeAlerts.h"
#include "LibraryListModel.h"
#include "TKDocumentManager.h"
#include "TKLog.h"
#include "TKSearchController.h"
#include "TKSearchField.h"
#include "TKTableView.h"
#include "TestLibrary.h"

#include <QAbstractItemModelTester>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// The recorder screen's side of the list: it hears selection changes and answers the end of
// a rename; it writes down what it hears, with the selection at that moment.
class Recorder : public TKTableControllerDelegate {
public:
    void selectionChanged(TKTableControllerInterface* controller) override
    {
        auto* list = static_cast<TKTableController*>(controller);
        events.append("selection:" + titles(list->selectedItemsIDs()));
    }
    std::optional<bool> deleteItemsWithIDs(const QStringList& ids) override
    {
        events.append("delete:" + titles(ids) + " selected:" + titles(list->selectedItemsIDs()));
        return std::nullopt;
    }
    std::optional<bool> cellShouldEndEditing(TKTableViewCell* cell) override
    {
        ++endAsked;
        Q_UNUSED(cell);
        return endAnswer;
    }
    QString titles(const QStringList& ids) const
    {
        QStringList out;
        for (const QString& id : ids)
            if (TKTreeItemOldPtr item = manager->rawData()->itemByID(id))
                out.append(item->title());
        return out.join(',');
    }
    int selectionNotices() const { return int(events.filter("selection:").size()); }

    TKDocumentManager* manager = nullptr;
    TKTableController* list = nullptr;
    QStringList events;
    int endAsked = 0;
    std::optional<bool> endAnswer = true;
};

// A library folder of real recordings:
//   Idea, Talks/{Paris notes, Rome talk}, Work/{Meeting, Standup}
struct Library {
    explicit Library(const QString& recording)
    {
        for (const char* rel : {"Idea.m4a", "Talks/Paris notes.m4a", "Talks/Rome talk.m4a", "Work/Meeting.m4a",
                                "Work/Standup.m4a"}) {
            const QString path = dir.filePath(QString::fromUtf8(rel));
            QDir().mkpath(QFileInfo(path).absolutePath());
            ok = ok && QFile::copy(recording, path);
        }
        TKSearchControllerInterface::setFactory([] { return std::make_unique<TKSearchController>(); });
        manager = std::make_unique<TKDocumentManager>(TestLibrary::quietConfig(dir.path()));
        TKSearchControllerInterface::setFactory({});
        ok = ok && TestLibrary::waitForScan(*manager, 0);

        auto* layout = new QVBoxLayout(&window);
        field = new TKSearchField(&window);
        view = new TKTableView(&window);
        layout->addWidget(field);
        layout->addWidget(view);
        window.resize(300, 400);
        list = new DocManagerViewController(alerts, &window);
        list->setTable(view);
        list->setSearchField(field);
        recorder.manager = manager.get();
        recorder.list = list;
        list->addDelegate(&recorder);
        manager->setTableController(list);
        manager->updateFilteredData();
        window.show();
        ok = ok && QTest::qWaitForWindowActive(&window);
    }
    ~Library()
    {
        manager->setTableController(nullptr);
        if (manager->rawData())
            manager->rawData()->setModified(false, true); // nothing to save at the end
    }

    TKTreeItemOldPtr item(const QString& title) const
    {
        TKTreeItemOldPtr found;
        std::function<void(const TKTreeItemOldPtr&)> walk = [&](const TKTreeItemOldPtr& i) {
            if (!found && i->title() == title)
                found = i;
            for (const TKTreeItemOldPtr& c : i->childItems())
                walk(c);
        };
        walk(manager->rawData());
        return found;
    }
    QString id(const QString& title) const
    {
        const TKTreeItemOldPtr i = item(title);
        return i ? i->ID() : QString();
    }
    // The titles of the visual rows.
    QStringList rowTitles() const
    {
        QStringList out;
        for (int r = 0; r < view->numberOfRows(); ++r)
            out.append(view->indexAtRow(r).data().toString());
        return out;
    }
    QPoint rowCenter(const QString& title) const
    {
        return view->visualRect(view->indexAtRow(list->rowForItemID(id(title)))).center();
    }
    QLineEdit* editor() const
    {
        TKTableViewCell* cell = list->editingCell();
        return cell ? cell->titleField() : nullptr;
    }
    void search(const QString& text)
    {
        field->setText(text);
        dynamic_cast<TKSearchFieldDelegate*>(manager->searchController())->searchFieldSearchButtonClicked(field);
    }

    bool ok = true;
    QTemporaryDir dir;
    FakeAlerts alerts;
    std::unique_ptr<TKDocumentManager> manager;
    QWidget window;
    TKSearchField* field = nullptr;
    TKTableView* view = nullptr;
    DocManagerViewController* list = nullptr;
    Recorder recorder;
};

} // namespace

class TestLibraryList : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_media.isValid());
        m_recording = m_media.filePath("template.m4a");
        QVERIFY2(TestMedia::makeSilence(m_recording, 0.2), qPrintable(TestMedia::lastError()));
    }

    void modelInLiveAndSearchMode();
    void refreshDuringRenameKeepsEditor_data();
    void refreshDuringRenameKeepsEditor();
    void returnCommitsEscapeCancels();
    void duplicateTitles_data();
    void duplicateTitles();
    void selectionLock();
    void expansionStoredWithoutReload();
    void deleteAsksOnceAndDeselectsFirst();

private:
    QTemporaryDir m_media;
    QString m_recording;
};

void TestLibraryList::modelInLiveAndSearchMode()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    QAbstractItemModelTester tester(lib.list->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(lib.list->currentGroup(), TKTreeItemOldPtr(lib.manager->rawData()));
    QCOMPARE(lib.rowTitles().size(), 7); // every group expanded
    QCOMPARE(lib.rowTitles().count("Rome talk"), 1);
    QCOMPARE(lib.list->itemIDAtRow(lib.list->rowForItemID(lib.id("Meeting"))), lib.id("Meeting"));
    QCOMPARE(lib.list->itemIDAtRow(99), QString());
    QCOMPARE(lib.list->rowForItemID("no such ID"), -1);

    // "talk" hits the group Talks and its child Rome talk: the child has a row of its own
    // and one inside the expanded group.
    lib.search("talk");
    QCOMPARE(lib.list->currentGroup()->title(), QString("Search results"));
    const QStringList rows = lib.rowTitles();
    QCOMPARE(rows.count("Rome talk"), 2);
    QCOMPARE(rows.count("Talks"), 1);
    QCOMPARE(rows.size(), 4); // Talks, its two children, and the second Rome talk
    QCOMPARE(lib.list->rowForItemID(lib.id("Rome talk")), rows.indexOf("Rome talk"));
    // Two rows of one item have distinct indexes with their own parents.
    QList<QModelIndex> romeRows;
    for (int r = 0; r < lib.view->numberOfRows(); ++r)
        if (lib.view->indexAtRow(r).data().toString() == "Rome talk")
            romeRows.append(lib.view->indexAtRow(r));
    QCOMPARE(romeRows.size(), 2);
    QVERIFY(romeRows[0].parent() != romeRows[1].parent());
    QCOMPARE(lib.list->model()->itemAt(romeRows[0]), lib.list->model()->itemAt(romeRows[1]));

    // Selecting the item selects its first row; the hidden (cut) item has no row.
    lib.list->selectItemsWithIDs({lib.id("Rome talk")}, false);
    QCOMPARE(lib.list->selectedItemsIDs(), QStringList{lib.id("Rome talk")});
    lib.search("nothing matches");
    QCOMPARE(lib.view->numberOfRows(), 0);
    QCOMPARE(lib.list->chiefSelectedItem(), nullptr);
    lib.search(QString());
    QVERIFY(lib.manager->cutItemsWithIDs({lib.id("Standup")}) == true);
    QVERIFY(!lib.rowTitles().contains("Standup"));
    QCOMPARE(lib.list->rowForItemID(lib.id("Standup")), -1);
    lib.manager->emptyCutPasteBuffer();
    QVERIFY(lib.rowTitles().contains("Standup"));
}

void TestLibraryList::refreshDuringRenameKeepsEditor_data()
{
    QTest::addColumn<int>("selStart");
    QTest::addColumn<int>("selLength"); // negative: selected backwards
    QTest::addColumn<int>("cursor");
    QTest::newRow("forward selection") << 1 << 2 << 3;
    QTest::newRow("backward selection") << 3 << -2 << 1;
    QTest::newRow("cursor only") << -1 << 0 << 2;
}

void TestLibraryList::refreshDuringRenameKeepsEditor()
{
    QFETCH(int, selStart);
    QFETCH(int, selLength);
    QFETCH(int, cursor);
    Library lib(m_recording);
    QVERIFY(lib.ok);
    lib.list->selectItemsWithIDs({lib.id("Meeting"), lib.id("Idea")}, true);
    QVERIFY(lib.list->beginEditingItemWithID(lib.id("Meeting")));
    QVERIFY(lib.editor());
    QCOMPARE(lib.editor()->text(), QString("Meeting"));
    QTest::keyClicks(lib.editor(), "Bigger"); // replaces the selected title
    if (selStart >= 0)
        lib.editor()->setSelection(selStart, selLength);
    else
        lib.editor()->setCursorPosition(cursor);
    const QString selected = lib.editor()->selectedText();
    const QLineEdit* before = lib.editor();
    const int notices = lib.recorder.selectionNotices();

    // Every rebuild of the shown tree refreshes the list (as after a scan's merge).
    lib.manager->updateFilteredData();
    QVERIFY(lib.editor());
    QVERIFY2(lib.editor() != before, "the reset should have replaced the editor");
    QCOMPARE(lib.list->editingItemID(), lib.id("Meeting"));
    QCOMPARE(lib.editor()->text(), QString("Bigger"));
    QCOMPARE(lib.editor()->cursorPosition(), cursor);
    QCOMPARE(lib.editor()->selectedText(), selected);
    QCOMPARE(lib.list->selectedItemsIDs(), (QStringList{lib.id("Idea"), lib.id("Meeting")}));
    QCOMPARE(lib.recorder.selectionNotices(), notices);
    QCOMPARE(lib.item("Meeting")->title(), QString("Meeting")); // nothing applied yet
}

void TestLibraryList::returnCommitsEscapeCancels()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    QVERIFY(lib.list->beginEditingItemWithID(lib.id("Meeting")));
    QTest::keyClicks(lib.editor(), "Review");
    QTest::keyClick(lib.editor(), Qt::Key_Return);
    QCOMPARE(lib.item("Review") ? lib.item("Review")->ID() : QString(), lib.id("Review"));
    QVERIFY(!lib.item("Meeting"));
    QCOMPARE(lib.list->editingItemID(), QString());
    QVERIFY2(!lib.editor(), "Return must end the rename");
    QCOMPARE(lib.recorder.endAsked, 1);
    QVERIFY(lib.alerts.shown.isEmpty());
    QVERIFY(lib.rowTitles().contains("Review"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(lib.dir.filePath("Work/Review.m4a")), 10000);

    // A delegate that refuses keeps the editor open.
    lib.recorder.endAnswer = false;
    QVERIFY(lib.list->beginEditingRow(lib.list->rowForItemID(lib.id("Idea"))));
    QTest::keyClicks(lib.editor(), "Plan");
    QTest::keyClick(lib.editor(), Qt::Key_Return);
    QVERIFY(lib.editor());
    QCOMPARE(lib.list->editingItemID(), lib.id("Plan"));

    // Escape cancels: nothing more is applied, nobody is asked.
    lib.recorder.endAnswer = std::nullopt;
    const int asked = lib.recorder.endAsked;
    QTest::keyClicks(lib.editor(), "Other");
    QTest::keyClick(lib.editor(), Qt::Key_Escape);
    QVERIFY(!lib.editor());
    QCOMPARE(lib.recorder.endAsked, asked);
    QVERIFY(!lib.item("Other"));

    // A double click renames the row's item.
    // (A real double click: the first click, then the second press as a double click.)
    QTest::mouseClick(lib.view->viewport(), Qt::LeftButton, {}, lib.rowCenter("Standup"));
    QTest::mouseDClick(lib.view->viewport(), Qt::LeftButton, {}, lib.rowCenter("Standup"));
    QCOMPARE(lib.list->editingItemID(), lib.id("Standup"));
}

void TestLibraryList::duplicateTitles_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("cut"); // a sibling cut (hidden) first
    QTest::addColumn<bool>("accepted");
    QTest::newRow("sibling's title") << "Meeting" << "Standup" << "" << false;
    QTest::newRow("sibling's title in other case") << "Meeting" << "standUP" << "" << false;
    QTest::newRow("sibling's title with blanks") << "Meeting" << " Standup " << "" << false;
    QTest::newRow("hidden sibling's title") << "Meeting" << "Standup" << "Standup" << false;
    QTest::newRow("group sibling at the root") << "Idea" << "work" << "" << false;
    QTest::newRow("own title") << "Meeting" << "Meeting" << "" << true;
    QTest::newRow("own title in other case") << "Meeting" << "MEETING" << "" << true;
    QTest::newRow("title used in another group") << "Meeting" << "Rome talk" << "" << true;
    QTest::newRow("group title") << "Talks" << "Lectures" << "" << true;
    QTest::newRow("empty") << "Meeting" << "" << "" << false;
}

void TestLibraryList::duplicateTitles()
{
    QFETCH(QString, item);
    QFETCH(QString, title);
    QFETCH(QString, cut);
    QFETCH(bool, accepted);
    Library lib(m_recording);
    QVERIFY(lib.ok);
    if (!cut.isEmpty())
        QVERIFY(lib.manager->cutItemsWithIDs({lib.id(cut)}) == true);
    const QString id = lib.id(item);
    QVERIFY(lib.list->beginEditingItemWithID(id));
    lib.editor()->setText(title);
    QTest::keyClick(lib.editor(), Qt::Key_Return);
    const TKTreeItemOldPtr renamed = lib.manager->rawData()->itemByID(id);
    if (accepted) {
        QVERIFY(lib.alerts.shown.isEmpty());
        QVERIFY(!lib.editor());
        QCOMPARE(renamed->title(), title.trimmed());
    } else {
        QCOMPARE(lib.alerts.texts(),
                 QStringList{"An item with such name already exists. Please select another name."});
        QCOMPARE(lib.alerts.shown.first().buttons, QStringList{"Ok"});
        QVERIFY2(lib.editor(), "editing goes on after a refused title");
        QCOMPARE(lib.editor()->text(), title);
        QCOMPARE(renamed->title(), item);
        QCOMPARE(lib.recorder.endAsked, 0);
    }
}

void TestLibraryList::selectionLock()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    QWidget* viewport = lib.view->viewport();
    const auto branchOf = [&](const QString& title) {
        const QRect r = lib.view->visualRect(lib.view->indexAtRow(lib.list->rowForItemID(lib.id(title))));
        return QPoint(r.left() - lib.view->indentation() / 2, r.center().y());
    };
    lib.list->selectItemsWithIDs({lib.id("Meeting")}, false);
    lib.list->setAllowChangeSelection(false);
    QVERIFY(!lib.list->allowChangeSelection());

    QTest::mouseClick(viewport, Qt::LeftButton, {}, lib.rowCenter("Idea"));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, lib.rowCenter("Standup"));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(10, viewport->height() - 5)); // empty space
    QTest::keyClick(viewport, Qt::Key_Down);
    QCOMPARE(lib.list->selectedItemsIDs(), QStringList{lib.id("Meeting")});
    QCOMPARE(lib.recorder.selectionNotices(), 0);

    QTest::mouseClick(viewport, Qt::LeftButton, {}, branchOf("Talks"));
    lib.view->setCurrentIndex(lib.view->indexAtRow(lib.list->rowForItemID(lib.id("Work"))));
    QTest::keyClick(lib.view, Qt::Key_Left);
    QTest::keyClick(lib.view, Qt::Key_Minus);
    QVERIFY(lib.item("Talks")->isExpanded());
    QVERIFY(lib.item("Work")->isExpanded());
    QCOMPARE(lib.rowTitles().size(), 7);
    // Code still selects.
    lib.list->selectItemsWithIDs({lib.id("Idea")}, true);
    QCOMPARE(lib.list->selectedItemsIDs(), QStringList{lib.id("Idea")});

    lib.list->setAllowChangeSelection(true);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, lib.rowCenter("Standup"));
    QCOMPARE(lib.list->selectedItemsIDs(), QStringList{lib.id("Standup")});
    QCOMPARE(lib.recorder.events.last(), QString("selection:Standup"));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, branchOf("Talks"));
    QVERIFY(!lib.item("Talks")->isExpanded());
}

void TestLibraryList::expansionStoredWithoutReload()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    lib.manager->rawData()->setModified(false, true);
    lib.list->selectItemsWithIDs({lib.id("Rome talk")}, false);
    TKLogCapture log;
    const auto reloads = [&] { return log.lines().filter("VIEW::Reloaded table").size(); };

    QStringList collapsed = lib.rowTitles();
    collapsed.removeAll("Paris notes");
    collapsed.removeAll("Rome talk");
    const QModelIndex talks = lib.view->indexAtRow(lib.list->rowForItemID(lib.id("Talks")));
    const QRect r = lib.view->visualRect(talks);
    QTest::mouseClick(lib.view->viewport(), Qt::LeftButton, {}, QPoint(r.left() - lib.view->indentation() / 2, r.center().y()));
    QVERIFY(!lib.view->isExpanded(talks));
    QVERIFY(!lib.item("Talks")->isExpanded());
    QVERIFY2(lib.item("Talks")->modified(), "the flag is saved with the group");
    QCOMPARE(reloads(), 0);
    QCOMPARE(lib.rowTitles(), collapsed);

    // A refresh keeps it collapsed (from the item), and the selection inside it is not shown.
    lib.manager->updateFilteredData();
    QVERIFY(reloads() > 0);
    QCOMPARE(lib.rowTitles(), collapsed);
    QCOMPARE(lib.list->selectedItemsIDs(), QStringList());

    // Expanding shows its rows again, with the item's flag stored.
    lib.view->expand(lib.view->indexAtRow(lib.list->rowForItemID(lib.id("Talks"))));
    QVERIFY(lib.item("Talks")->isExpanded());
    QCOMPARE(lib.rowTitles().size(), 7);
}

void TestLibraryList::deleteAsksOnceAndDeselectsFirst()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    lib.list->deleteSelected(); // nothing selected: nothing asked
    QVERIFY(lib.alerts.shown.isEmpty());

    lib.list->selectItemsWithIDs({lib.id("Meeting"), lib.id("Standup"), lib.id("Idea")}, false);
    lib.alerts.answers = {1}; // Cancel
    lib.list->deleteSelected();
    QCOMPARE(lib.alerts.shown.size(), 1);
    QCOMPARE(lib.alerts.shown.first().text, QString("Are you sure you want to move selected recordings to trash?"));
    QCOMPARE(lib.alerts.shown.first().buttons, (QStringList{"Move to Trash", "Cancel"}));
    QCOMPARE(lib.list->selectedItemsIDs().size(), 3);
    QVERIFY(lib.recorder.events.isEmpty());

    // In row order.
    QStringList rows = lib.rowTitles();
    QStringList deleted = rows;
    for (const char* kept : {"Talks", "Paris notes", "Rome talk", "Work"})
        deleted.removeAll(kept);
    for (const QString& t : deleted)
        rows.removeAll(t);
    lib.alerts.answers = {0};
    lib.list->deleteSelected();
    QCOMPARE(lib.alerts.shown.size(), 2);
    QCOMPARE(lib.recorder.events, (QStringList{"selection:", "delete:" + deleted.join(',') + " selected:"}));
    QVERIFY(!lib.item("Meeting") && !lib.item("Standup") && !lib.item("Idea"));
    QCOMPARE(lib.rowTitles(), rows);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(lib.dir.filePath("Work/Meeting.m4a")), 10000);
}

QTEST_MAIN(TestLibraryList)
#include "tst_librarylist.moc"
