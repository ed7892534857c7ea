// The library list on the real library manager (sync off, a temporary library of real
// recordings): the model in live and search mode, the refresh that keeps selection,
// expansion and an open rename, the rename itself with its title validation, the selection
// lock, the deletion with its confirmation, cut and paste by keys, and drag and drop
// (the drop rules, synthetic drag events on the viewport, a real import from outside).
// A model tester watches the list's model through every case.
#include "DocManagerViewController.h"
#include "FakeAlerts.h"
#include "LibraryListModel.h"
#include "TKDocumentManager.h"
#include "TKLog.h"
#include "TKSearchController.h"
#include "TKSearchField.h"
#include "TKTableView.h"
#include "TestLibrary.h"
#include "TransparentOutlineView.h"

#include <QAbstractItemModelTester>
#include <QContextMenuEvent>
#include <QMenu>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMimeData>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// The recorder screen's side of the list: it hears selection changes and answers the end of
// a rename; it writes down what it hears, with the selection at that moment.
class Recorder : public TKTableControllerDelegate {
public:
    // Called while the selection is already the new one, so the event shows what a delegate would
    // read at that moment. The cast holds because the controller here is the list that Library
    // builds.
    void selectionChanged(TKTableControllerInterface* controller) override
    {
        auto* list = static_cast<TKTableController*>(controller);
        events.append("selection:" + titles(list->selectedItemsIDs()));
    }
    // Titles are looked up in the library tree, so a deleted item's title can be written down only
    // while the item is still there. The empty answer leaves the deletion to go on.
    std::optional<bool> deleteItemsWithIDs(const QStringList& ids) override
    {
        events.append("delete:" + titles(ids) + " selected:" + titles(list->selectedItemsIDs()));
        return std::nullopt;
    }
    std::optional<bool> moveItemsAtPaths(const QList<TKIndexPath>& paths, const TKIndexPath& toPath) override
    {
        Q_UNUSED(paths);
        Q_UNUSED(toPath);
        return moveAnswer;
    }
    std::optional<bool> cellShouldEndEditing(TKTableViewCell* cell) override
    {
        ++endAsked;
        Q_UNUSED(cell);
        return endAnswer;
    }
    // IDs that the tree no longer knows are skipped, and an empty selection gives an empty text:
    // the event "selection:" with nothing after it means that nothing is selected.
    QString titles(const QStringList& ids) const
    {
        QStringList out;
        for (const QString& id : ids)
            if (TKTreeItemOldPtr item = manager->rawData()->itemByID(id))
                out.append(item->title());
        return out.join(',');
    }
    // The delete events contain "selected:", not "selection:", so this filter does not count them.
    int selectionNotices() const { return int(events.filter("selection:").size()); }

    // Neither pointer is owned. Library sets both before it adds this object as a delegate, as
    // every selection notice goes through them.
    TKDocumentManager* manager = nullptr;
    TKTableController* list = nullptr;
    QStringList events;
    int endAsked = 0;
    // Three answers are possible: true lets the rename end, false keeps the editor open, and none
    // gives no opinion.
    std::optional<bool> endAnswer = true;
    std::optional<bool> moveAnswer; // none: the library manager decides
};

// Fake alerts that can act while an alert is up (as a modal box takes the focus).
class HookAlerts : public FakeAlerts {
public:
    void message(const QString& text, const QString& informative = {}) override
    {
        // Recorded before the hook runs, so the alert is already counted when the hook moves the
        // focus and sets off further events.
        FakeAlerts::message(text, informative);
        if (onMessage)
            onMessage();
    }
    std::function<void()> onMessage;
};

// A library folder of real recordings:
//   Idea, Talks/{Paris notes, Rome talk}, Work/{Meeting, Standup}
struct Library {
    // Builds the folder, the manager and the window in the order they depend on each other. A
    // constructor can't make a QVERIFY stop the case, so failures gather in ok, and each case
    // checks it before anything else.
    explicit Library(const QString& recording)
    {
        for (const char* rel : {"Idea.m4a", "Talks/Paris notes.m4a", "Talks/Rome talk.m4a", "Work/Meeting.m4a",
                                "Work/Standup.m4a"}) {
            const QString path = dir.filePath(QString::fromUtf8(rel));
            // QFile::copy does not create folders, so the group's folder has to exist first.
            QDir().mkpath(QFileInfo(path).absolutePath());
            ok = ok && QFile::copy(recording, path);
        }
        // The manager must be constructed between these two calls to get the real search
        // controller, which search() needs. Clearing the factory afterwards keeps the setting from
        // reaching objects built later.
        TKSearchControllerInterface::setFactory([] { return std::make_unique<TKSearchController>(); });
        manager = std::make_unique<TKDocumentManager>(TestLibrary::quietConfig(dir.path()));
        TKSearchControllerInterface::setFactory({});
        // The number is the count of scans loaded so far: 0 for a new manager. reorderFromThisView
        // passes the current count in the same way.
        ok = ok && TestLibrary::waitForScan(*manager, 0);

        auto* layout = new QVBoxLayout(&window);
        field = new TKSearchField(&window);
        view = new TransparentOutlineView(&window);
        other = new QLineEdit(&window);
        layout->addWidget(field);
        layout->addWidget(view);
        layout->addWidget(other);
        window.resize(300, 400);
        list = new DocManagerViewController(alerts, &window);
        list->setTable(view);
        // Attached before the manager fills the list, so the first fill is checked too. In this
        // mode a broken model rule is reported as a failure of the running case.
        tester = std::make_unique<QAbstractItemModelTester>(list->model(),
                                                            QAbstractItemModelTester::FailureReportingMode::QtTest);
        list->setSearchField(field);
        recorder.manager = manager.get();
        recorder.list = list;
        list->addDelegate(&recorder);
        // The manager gets its table first; the update after it then brings the scanned tree into
        // the list.
        manager->setTableController(list);
        manager->updateFilteredData();
        window.show();
        // The focus cases need an active window: without one, setFocus() does not give a widget
        // the keyboard focus.
        ok = ok && QTest::qWaitForWindowActive(&window);
    }
    // Detaches the list first. Members are destroyed in reverse order, so the window and the list
    // it owns go before the manager, which must not be left calling them.
    ~Library()
    {
        manager->setTableController(nullptr);
        if (manager->rawData())
            manager->rawData()->setModified(false, true); // nothing to save at the end
    }

    // Walks the tree depth first from the root and returns the first item with exactly this title,
    // or null. Where two items share a title, hold on to the item or its ID instead, as
    // ownUnchangedTitleNeverAlerts does.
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
    // Empty when no item has the title. After a rename the old title finds nothing, so look the
    // item up by its new title or keep the ID from before.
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
    // In viewport coordinates, which is what the mouse events sent to the viewport need.
    QPoint rowCenter(const QString& title) const
    {
        return view->visualRect(view->indexAtRow(list->rowForItemID(id(title)))).center();
    }
    // Fetch it again for each use: a refresh replaces the editor widget, so a kept pointer may
    // dangle. Null when no rename is open.
    QLineEdit* editor() const
    {
        TKTableViewCell* cell = list->editingCell();
        return cell ? cell->titleField() : nullptr;
    }
    // Text set from code does not count as a user's change, so the search is started by calling
    // the controller as the search button would. Clearing the text goes the same way and brings
    // back the live list.
    void search(const QString& text)
    {
        field->setText(text);
        dynamic_cast<TKSearchFieldDelegate*>(manager->searchController())->searchFieldSearchButtonClicked(field);
    }

    // A drag's contents as the list writes them for these rows.
    std::unique_ptr<QMimeData> dragOf(const QStringList& titles) const
    {
        QModelIndexList rows;
        for (const QString& t : titles)
            rows.append(view->indexAtRow(list->rowForItemID(id(t))));
        // The caller owns the returned contents. With no rows the list returns null, which
        // dragContents checks.
        return std::unique_ptr<QMimeData>(list->mimeDataForRows(rows));
    }
    // When an item has several rows in the search results, this is the first of them.
    QModelIndex indexOf(const QString& title) const { return view->indexAtRow(list->rowForItemID(id(title))); }
    // Reads the library tree, not the rows, so the answer does not depend on a search or a
    // collapsed group. No name means the root; any other name must exist, as the group is used
    // unchecked.
    QStringList childTitles(const QString& group) const
    {
        QStringList out;
        const TKTreeItemOldPtr g = group.isEmpty() ? manager->rawData() : item(group);
        for (const TKTreeItemOldPtr& c : g->childItems())
            out.append(c->title());
        return out;
    }

    bool ok = true;
    // Declared before the manager and so destroyed after it: the folder stays on disk as long as
    // the manager exists.
    QTemporaryDir dir;
    HookAlerts alerts;
    std::unique_ptr<TKDocumentManager> manager;
    QWidget window;
    TKSearchField* field = nullptr;
    TransparentOutlineView* view = nullptr;
    QLineEdit* other = nullptr;
    // Declared after the window, so it is destroyed before the list and the model it watches.
    std::unique_ptr<QAbstractItemModelTester> tester;
    DocManagerViewController* list = nullptr;
    Recorder recorder;
};

} // namespace

// Each case builds its own Library, so renames, moves and deletions do not carry over. They share
// just the template recording, which is made once and copied.
class TestLibraryList : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_media.isValid());
        // The file's name matters: reorderFromThisView imports this file and looks for a row
        // titled "template".
        m_recording = m_media.filePath("template.m4a");
        QVERIFY2(TestMedia::makeSilence(m_recording, 0.2), qPrintable(TestMedia::lastError()));
    }

    void modelInLiveAndSearchMode();
    void refreshDuringRenameKeepsEditor_data();
    void refreshDuringRenameKeepsEditor();
    void returnCommitsEscapeCancels();
    void escapeAndFocusOut();
    void titleValidation_data();
    void titleValidation();
    void ownUnchangedTitleNeverAlerts();
    void validationRunsOncePerEnd();
    void selectionLock();
    void contextMenuOnRowsOnly();
    void expansionStoredWithoutReload();
    void deleteAsksOnceAndDeselectsFirst();
    void deleteKeyAndCancel();
    void cutAndPasteByKeys();
    void dragContents();
    void dropRules_data();
    void dropRules();
    void reorderFromThisView();
    void foreignDropsImport();
    void searchModeDrops();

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
    // Five recordings and the two groups Talks and Work.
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
    // From an ID to a row, the first of several rows wins; the drag helpers rely on this as well.
    QCOMPARE(lib.list->rowForItemID(lib.id("Rome talk")), rows.indexOf("Rome talk"));
    // Two rows of one item have distinct indexes with their own parents.
    QList<QModelIndex> romeRows;
    for (int r = 0; r < lib.view->numberOfRows(); ++r)
        if (lib.view->indexAtRow(r).data().toString() == "Rome talk")
            romeRows.append(lib.view->indexAtRow(r));
    QCOMPARE(romeRows.size(), 2);
    // The parent is what tells the two rows apart: one lies under the group Talks, the other at
    // the top of the results. Both lead to the same item.
    QVERIFY(romeRows[0].parent() != romeRows[1].parent());
    QCOMPARE(lib.list->model()->itemAt(romeRows[0]), lib.list->model()->itemAt(romeRows[1]));

    // Selecting the item selects its first row; the hidden (cut) item has no row.
    lib.list->selectItemsWithIDs({lib.id("Rome talk")}, false);
    QCOMPARE(lib.list->selectedItemsIDs(), QStringList{lib.id("Rome talk")});
    // A search without hits takes away the rows and with them the selection made above, so there
    // is no chief item either.
    lib.search("nothing matches");
    QCOMPARE(lib.view->numberOfRows(), 0);
    QCOMPARE(lib.list->chiefSelectedItem(), nullptr);
    lib.search(QString());
    QVERIFY(lib.manager->cutItemsWithIDs({lib.id("Standup")}) == true);
    QVERIFY(!lib.rowTitles().contains("Standup"));
    QCOMPARE(lib.list->rowForItemID(lib.id("Standup")), -1);
    // Emptying the buffer without pasting gives the cut item its row back.
    lib.manager->emptyCutPasteBuffer();
    QVERIFY(lib.rowTitles().contains("Standup"));
}

void TestLibraryList::refreshDuringRenameKeepsEditor_data()
{
    QTest::addColumn<int>("selStart");
    QTest::addColumn<int>("selLength"); // negative: selected backwards
    QTest::addColumn<int>("cursor");
    // The rows are applied to the typed text "Bigger". Start 1 with length 2 selects "ig" and
    // leaves the cursor at 3.
    QTest::newRow("forward selection") << 1 << 2 << 3;
    // Start 3 with length -2 selects the same "ig", but with the cursor at 1. Restoring the
    // selected text alone would lose this direction, so the cursor is compared too.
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
    // Two items are selected while just one is edited, so the refresh has to restore the selection
    // apart from the rename.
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
    // Kept for comparing the address; after the refresh it must not be dereferenced.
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
    // The IDs come in row order, Idea before Meeting, although they were selected the other way
    // round.
    QCOMPARE(lib.list->selectedItemsIDs(), (QStringList{lib.id("Idea"), lib.id("Meeting")}));
    // The refresh takes the selection away and puts it back without telling the delegates, as
    // nothing has changed for them.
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
    // The delegates are asked once for one end, although closing the editor also takes its focus
    // away.
    QCOMPARE(lib.recorder.endAsked, 1);
    QVERIFY(lib.alerts.shown.isEmpty());
    QVERIFY(lib.rowTitles().contains("Review"));
    // The title changes at once, but the file is renamed later, so the disk is polled.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(lib.dir.filePath("Work/Review.m4a")), 10000);

    // A delegate that refuses keeps the editor open.
    lib.recorder.endAnswer = false;
    QVERIFY(lib.list->beginEditingRow(lib.list->rowForItemID(lib.id("Idea"))));
    QTest::keyClicks(lib.editor(), "Plan");
    QTest::keyClick(lib.editor(), Qt::Key_Return);
    QVERIFY(lib.editor());
    // The ID is looked up under the new title, since the item already carries it while its editor
    // is still open.
    QCOMPARE(lib.list->editingItemID(), lib.id("Plan"));

    // Escape without a change closes the editor: nothing applied, nobody asked.
    // (The refused title was applied before the delegates were asked: the editor reopened
    // on "Plan".)
    lib.recorder.endAnswer = std::nullopt;
    QCOMPARE(lib.editor()->text(), QString("Plan"));
    const int asked = lib.recorder.endAsked;
    QTest::keyClick(lib.editor(), Qt::Key_Escape);
    QVERIFY(!lib.editor());
    QCOMPARE(lib.recorder.endAsked, asked);
    QVERIFY(lib.item("Plan"));

    // A double click renames the row's item.
    // (A real double click: the first click, then the second press as a double click.)
    QTest::mouseClick(lib.view->viewport(), Qt::LeftButton, {}, lib.rowCenter("Standup"));
    QTest::mouseDClick(lib.view->viewport(), Qt::LeftButton, {}, lib.rowCenter("Standup"));
    QCOMPARE(lib.list->editingItemID(), lib.id("Standup"));
}

// Return, Escape and the loss of focus all lead to the same check of the title. Escape does not
// undo typed text: it differs from Return only in the key.
void TestLibraryList::escapeAndFocusOut()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    // Escape after typing a valid new name applies it, as Return would.
    QVERIFY(lib.list->beginEditingItemWithID(lib.id("Meeting")));
    QTest::keyClicks(lib.editor(), "Review");
    QTest::keyClick(lib.editor(), Qt::Key_Escape);
    QVERIFY(!lib.editor());
    QVERIFY(lib.item("Review"));
    QCOMPARE(lib.recorder.endAsked, 1);

    // A click elsewhere (focus out) applies too.
    QVERIFY(lib.list->beginEditingItemWithID(lib.id("Idea")));
    lib.editor()->setFocus();
    // The editor must really hold the focus first, or moving it to the other field would send the
    // editor no focus-out and the rename would not end.
    QTRY_VERIFY(lib.editor()->hasFocus());
    QTest::keyClicks(lib.editor(), "Plan");
    lib.other->setFocus();
    QTRY_VERIFY(!lib.editor());
    QVERIFY(lib.item("Plan"));

    // A refused title on focus out keeps the editor and takes the focus back.
    QVERIFY(lib.list->beginEditingItemWithID(lib.id("Plan")));
    lib.editor()->setFocus();
    QTRY_VERIFY(lib.editor()->hasFocus());
    // Work is a group at the top, beside Plan, so the title is taken and the end refused.
    lib.editor()->setText("Work");
    lib.other->setFocus();
    // The focus comes back only after the focus-out has been handled, so both the editor and its
    // focus are polled.
    QTRY_VERIFY(lib.editor() && lib.editor()->hasFocus());
    QCOMPARE(lib.alerts.shown.size(), 1); // once, though the focus came back after it
    QCOMPARE(lib.item("Plan")->title(), QString("Plan"));
}

void TestLibraryList::titleValidation_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("cut");    // a sibling cut (hidden) first
    QTest::addColumn<QString>("alert");  // empty: accepted
    QTest::addColumn<QString>("result"); // accepted: the item's title; refused: the field's text
    const QString exists = "An item with such name already exists. Please select another name.";
    const QString empty = "Please enter the name of the item";
    QTest::newRow("sibling's title") << "Meeting" << "Standup" << "" << exists << "Standup";
    QTest::newRow("sibling's title in other case") << "Meeting" << "standUP" << "" << exists << "standUP";
    // Blanks at both ends are ignored in the comparison. The field loses just the trailing one: "
    // Standup " comes back as " Standup".
    QTest::newRow("sibling's title with blanks") << "Meeting" << " Standup " << "" << exists << " Standup";
    // A cut item has no row but still holds its name in the group, so that name stays taken until
    // the item is pasted elsewhere.
    QTest::newRow("hidden sibling's title") << "Meeting" << "Standup" << "Standup" << exists << "Standup";
    QTest::newRow("group sibling at the root") << "Idea" << "work" << "" << exists << "work";
    QTest::newRow("dot") << "Meeting" << "." << "" << exists << ".";
    QTest::newRow("dot dot") << "Talks" << ".." << "" << exists << "..";
    QTest::newRow("slash: another file name") << "Meeting" << "a/b" << "" << exists << "a/b";
    QTest::newRow("empty") << "Meeting" << "" << "" << empty << "";
    QTest::newRow("spaces only") << "Meeting" << "   " << "" << empty << "";
    QTest::newRow("own title") << "Meeting" << "Meeting" << "" << "" << "Meeting";
    // The item is not compared with itself, so a change of case alone is accepted.
    QTest::newRow("own title in other case") << "Meeting" << "MEETING" << "" << "" << "MEETING";
    // Titles have to differ within one group only; Rome talk lies in Talks, Meeting in Work.
    QTest::newRow("title used in another group") << "Meeting" << "Rome talk" << "" << "" << "Rome talk";
    QTest::newRow("group title") << "Talks" << "Lectures" << "" << "" << "Lectures";
    QTest::newRow("trailing spaces") << "Meeting" << "Review   " << "" << "" << "Review";
    QTest::newRow("leading spaces") << "Meeting" << "  Review" << "" << "" << "Review";
    // Only spaces are trimmed from an accepted title: the three after "Review" above go, this tab
    // stays.
    QTest::newRow("trailing tab kept") << "Meeting" << "Review\t" << "" << "" << "Review\t";
}

void TestLibraryList::titleValidation()
{
    QFETCH(QString, item);
    QFETCH(QString, title);
    QFETCH(QString, cut);
    QFETCH(QString, alert);
    QFETCH(QString, result);
    Library lib(m_recording);
    QVERIFY(lib.ok);
    if (!cut.isEmpty())
        QVERIFY(lib.manager->cutItemsWithIDs({lib.id(cut)}) == true);
    // Taken before the rename, because afterwards the old title may no longer find the item.
    const QString id = lib.id(item);
    QVERIFY(lib.list->beginEditingItemWithID(id));
    lib.editor()->setText(title);
    QTest::keyClick(lib.editor(), Qt::Key_Return);
    const TKTreeItemOldPtr renamed = lib.manager->rawData()->itemByID(id);
    if (alert.isEmpty()) {
        QVERIFY(lib.alerts.shown.isEmpty());
        QVERIFY(!lib.editor());
        QCOMPARE(renamed->title(), result);
        QCOMPARE(lib.recorder.endAsked, 1);
    } else {
        QCOMPARE(lib.alerts.texts(), QStringList{alert});
        QCOMPARE(lib.alerts.shown.first().buttons, QStringList{"Ok"});
        QVERIFY2(lib.editor(), "editing goes on after a refused title");
        QCOMPARE(lib.editor()->text(), result);
        QCOMPARE(renamed->title(), item);
        // The title is checked before the delegates are asked, so a refused title does not reach
        // them. An accepted one reaches them once.
        QCOMPARE(lib.recorder.endAsked, 0);
    }
}

// The check for a taken name has to let an unchanged title through, or a user could not leave a
// rename that was opened by mistake. Return, Escape and focus-out are tried in turn.
void TestLibraryList::ownUnchangedTitleNeverAlerts()
{
    // A recording that already shares its title with a sibling group (as "Talk" and
    // "Talk.m4a" in one folder): ending a rename without a change alerts nothing.
    Library lib(m_recording);
    QVERIFY(lib.ok);
    const TKTreeItemOldPtr idea = lib.item("Idea");
    // Set on the item directly, past the check in the editor, which would refuse it. The root then
    // holds a recording and a group both titled "Work".
    idea->setTitle("Work");
    QCOMPARE(lib.childTitles("").count("Work"), 2);
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        QVERIFY(lib.list->beginEditingItemWithID(idea->ID()));
        QTest::keyClick(lib.editor(), key);
        QVERIFY(!lib.editor());
    }
    QVERIFY(lib.list->beginEditingItemWithID(idea->ID()));
    lib.editor()->setFocus();
    QTRY_VERIFY(lib.editor()->hasFocus());
    lib.other->setFocus();
    QTRY_VERIFY(!lib.editor());
    QVERIFY2(lib.alerts.shown.isEmpty(), qPrintable(lib.alerts.texts().join('|')));
    QCOMPARE(idea->title(), QString("Work"));
}

void TestLibraryList::validationRunsOncePerEnd()
{
    // The alert takes the focus from the editor while the end is being decided.
    Library lib(m_recording);
    QVERIFY(lib.ok);
    // Return starts the check, the check shows the alert, and the alert moves the focus. The
    // focus-out then arrives inside the first check and must not start a second one.
    lib.alerts.onMessage = [&] { lib.other->setFocus(); };
    QVERIFY(lib.list->beginEditingItemWithID(lib.id("Meeting")));
    lib.editor()->setFocus();
    QTRY_VERIFY(lib.editor()->hasFocus());
    lib.editor()->setText("Standup");
    QTest::keyClick(lib.editor(), Qt::Key_Return);
    QCOMPARE(lib.alerts.shown.size(), 1);
    QTRY_VERIFY(lib.editor() && lib.editor()->hasFocus()); // the user stays in the field
    // Counted again after the focus has come back: the events handled during the wait must not
    // have raised a second alert.
    QCOMPARE(lib.alerts.shown.size(), 1);
    QCOMPARE(lib.item("Meeting")->title(), QString("Meeting"));
}

void TestLibraryList::selectionLock()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    QWidget* viewport = lib.view->viewport();
    // Half an indentation left of the row's rectangle lies the branch arrow, so a click there
    // collapses or expands the group instead of selecting it.
    const auto branchOf = [&](const QString& title) {
        const QRect r = lib.view->visualRect(lib.view->indexAtRow(lib.list->rowForItemID(lib.id(title))));
        return QPoint(r.left() - lib.view->indentation() / 2, r.center().y());
    };
    lib.list->selectItemsWithIDs({lib.id("Meeting")}, false);
    lib.list->setAllowChangeSelection(false);
    QVERIFY(!lib.list->allowChangeSelection());

    QTest::mouseClick(viewport, Qt::LeftButton, {}, lib.rowCenter("Idea"));
    // A Ctrl click would add to the selection instead of replacing it; the lock has to stop both
    // kinds.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, lib.rowCenter("Standup"));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(10, viewport->height() - 5)); // empty space
    QTest::keyClick(viewport, Qt::Key_Down);
    QCOMPARE(lib.list->selectedItemsIDs(), QStringList{lib.id("Meeting")});
    // The count runs from the building of the list, so 0 also shows that selecting from code, as
    // done above, sends no notice.
    QCOMPARE(lib.recorder.selectionNotices(), 0);

    QTest::mouseClick(viewport, Qt::LeftButton, {}, branchOf("Talks"));
    // Left and Minus act on the current row, so Work has to be current before the keys can try to
    // collapse it.
    lib.view->setCurrentIndex(lib.view->indexAtRow(lib.list->rowForItemID(lib.id("Work"))));
    QTest::keyClick(lib.view, Qt::Key_Left);
    QTest::keyClick(lib.view, Qt::Key_Minus);
    QVERIFY(lib.item("Talks")->isExpanded());
    QVERIFY(lib.item("Work")->isExpanded());
    // The lock covers expansion as well: a collapsed group would take its rows, and a selection
    // among them, out of the list.
    QCOMPARE(lib.rowTitles().size(), 7);
    // Code still selects.
    lib.list->selectItemsWithIDs({lib.id("Idea")}, true);
    QCOMPARE(lib.list->selectedItemsIDs(), QStringList{lib.id("Idea")});

    lib.list->setAllowChangeSelection(true);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, lib.rowCenter("Standup"));
    QCOMPARE(lib.list->selectedItemsIDs(), QStringList{lib.id("Standup")});
    // A user's click sends a notice, unlike the selection from code just before.
    QCOMPARE(lib.recorder.events.last(), QString("selection:Standup"));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, branchOf("Talks"));
    QVERIFY(!lib.item("Talks")->isExpanded());
}

void TestLibraryList::contextMenuOnRowsOnly()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    QMenu menu;
    lib.view->setMenu(&menu);
    // Five pixels above the bottom of the viewport, below the last of the seven rows.
    const QPoint empty(10, lib.view->viewport()->height() - 5);
    QCOMPARE(lib.view->menuForPoint(empty), nullptr);
    QCOMPARE(lib.view->menuForPoint(lib.rowCenter("Idea")), &menu);
    lib.list->setAllowChangeSelection(false);
    // The selection lock also withholds the menu, on a row that offered it a moment ago.
    QCOMPARE(lib.view->menuForPoint(lib.rowCenter("Idea")), nullptr);
    // The context click notes its row either way.
    QContextMenuEvent event(QContextMenuEvent::Mouse, lib.rowCenter("Meeting"),
                            lib.view->viewport()->mapToGlobal(lib.rowCenter("Meeting")));
    QApplication::sendEvent(lib.view->viewport(), &event);
    // The row is noted even though the lock keeps the menu closed, so the clicked row and the
    // selection can differ.
    QCOMPARE(lib.view->clickedRow(), lib.list->rowForItemID(lib.id("Meeting")));
    QVERIFY(!menu.isVisible());
}

void TestLibraryList::expansionStoredWithoutReload()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    // Clears the flags throughout, so that the modified flag checked below can come from the
    // collapse alone.
    lib.manager->rawData()->setModified(false, true);
    lib.list->selectItemsWithIDs({lib.id("Rome talk")}, false);
    TKLogCapture log;
    // Reloads are counted by their log lines. The capture starts after the setup, so the list's
    // first fills are not among them.
    const auto reloads = [&] { return log.lines().filter("VIEW::Reloaded table").size(); };

    // The expected rows are the current ones without the children of Talks, so the case does not
    // depend on the sort order.
    QStringList collapsed = lib.rowTitles();
    collapsed.removeAll("Paris notes");
    collapsed.removeAll("Rome talk");
    const QModelIndex talks = lib.view->indexAtRow(lib.list->rowForItemID(lib.id("Talks")));
    const QRect r = lib.view->visualRect(talks);
    QTest::mouseClick(lib.view->viewport(), Qt::LeftButton, {}, QPoint(r.left() - lib.view->indentation() / 2, r.center().y()));
    QVERIFY(!lib.view->isExpanded(talks));
    QVERIFY(!lib.item("Talks")->isExpanded());
    QVERIFY2(lib.item("Talks")->modified(), "the flag is saved with the group");
    // Storing the flag must not rebuild the list: the user's click has already changed the view,
    // and a reset would replace the rows under the mouse.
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
    // Answers are button positions: 0 is "Move to Trash", 1 is "Cancel".
    lib.alerts.answers = {1}; // Cancel
    lib.list->deleteSelected();
    QCOMPARE(lib.alerts.shown.size(), 1);
    QCOMPARE(lib.alerts.shown.first().text, QString("Are you sure you want to move selected recordings to trash?"));
    QCOMPARE(lib.alerts.shown.first().buttons, (QStringList{"Move to Trash", "Cancel"}));
    QCOMPARE(lib.list->selectedItemsIDs().size(), 3);
    // Cancelling leaves no trace: the selection is kept, and the delegates hear neither a change
    // nor a deletion.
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
    // The empty selection is announced before the deletion, so a screen showing one of these items
    // can let go of it while it still exists. The three items come in one call.
    QCOMPARE(lib.recorder.events, (QStringList{"selection:", "delete:" + deleted.join(',') + " selected:"}));
    QVERIFY(!lib.item("Meeting") && !lib.item("Standup") && !lib.item("Idea"));
    QCOMPARE(lib.rowTitles(), rows);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(lib.dir.filePath("Work/Meeting.m4a")), 10000);
}

void TestLibraryList::deleteKeyAndCancel()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    lib.list->selectItemsWithIDs({lib.id("Rome talk")}, true);
    lib.view->setFocus();
    QTRY_VERIFY(lib.view->hasFocus());
    // Starts from an empty record, so that the events after each key press belong to that key
    // alone.
    lib.recorder.events.clear();
    lib.alerts.answers = {1};
    QTest::keyClick(lib.view, Qt::Key_Delete);
    QCOMPARE(lib.alerts.shown.size(), 1);
    QVERIFY(lib.item("Rome talk"));
    QVERIFY(lib.recorder.events.isEmpty());

    lib.alerts.answers = {0};
    QTest::keyClick(lib.view, Qt::Key_Delete);
    QCOMPARE(lib.alerts.shown.size(), 2);
    // The recorder screen hears that nothing is selected before the items go.
    QCOMPARE(lib.recorder.events, (QStringList{"selection:", "delete:Rome talk selected:"}));
    QVERIFY(!lib.item("Rome talk"));

    // While a title is typed, Delete edits the text.
    QVERIFY(lib.list->beginEditingItemWithID(lib.id("Idea")));
    // The row is selected on purpose: if the key reached the list, there would be something to
    // delete and a third question would appear.
    lib.list->selectItemsWithIDs({lib.id("Idea")}, false);
    lib.editor()->setFocus();
    QTRY_VERIFY(lib.editor()->hasFocus());
    lib.editor()->setCursorPosition(0);
    QTest::keyClick(lib.editor(), Qt::Key_Delete);
    QCOMPARE(lib.alerts.shown.size(), 2);
    // With the cursor at 0, Delete takes the "I" of "Idea". The alert count staying at 2 shows
    // that the list did not act on the key.
    QCOMPARE(lib.editor()->text(), QString("dea"));
}

void TestLibraryList::cutAndPasteByKeys()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    lib.view->setFocus();
    // The cut and paste keys are sent to the list, so it needs the focus first.
    QTRY_VERIFY(lib.view->hasFocus());
    // Into a group: the selected group takes the pasted items.
    lib.list->selectItemsWithIDs({lib.id("Meeting")}, false);
    // Cutting hides the row; the item changes its group when it is pasted, and its file follows
    // later.
    QTest::keyClick(lib.view, Qt::Key_X, Qt::ControlModifier);
    QVERIFY(!lib.rowTitles().contains("Meeting"));
    lib.list->selectItemsWithIDs({lib.id("Talks")}, false);
    QTest::keyClick(lib.view, Qt::Key_V, Qt::ControlModifier);
    QVERIFY(lib.childTitles("Talks").contains("Meeting"));
    QVERIFY(!lib.childTitles("Work").contains("Meeting"));
    QVERIFY(lib.rowTitles().contains("Meeting"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(lib.dir.filePath("Talks/Meeting.m4a")), 10000);

    // To the top: nothing selected.
    lib.list->selectItemsWithIDs({lib.id("Standup")}, false);
    QTest::keyClick(lib.view, Qt::Key_X, Qt::ControlModifier);
    // Makes sure that no group is selected, since a selected group would take the pasted item, as
    // Talks did above.
    lib.list->deselectAll();
    QTest::keyClick(lib.view, Qt::Key_V, Qt::ControlModifier);
    QVERIFY(lib.childTitles("").contains("Standup"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(lib.dir.filePath("Standup.m4a")), 10000);
}

// One drag carries two forms: the item IDs as a JSON array, for a reorder inside this list, and
// the files' addresses, for other programs. Both follow the order of the rows passed in.
void TestLibraryList::dragContents()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    const auto data = lib.dragOf({"Paris notes", "Work"});
    QVERIFY(data);
    const QJsonArray ids = QJsonDocument::fromJson(data->data(TKTableController::kReorderType)).array();
    QCOMPARE(ids.size(), 2);
    QCOMPARE(ids.at(0).toString(), lib.id("Paris notes"));
    QCOMPARE(ids.at(1).toString(), lib.id("Work"));
    const QList<QUrl> urls = data->urls();
    QCOMPARE(urls.size(), 2);
    QCOMPARE(urls.at(0).toLocalFile(), lib.dir.filePath("Talks/Paris notes.m4a"));
    QVERIFY(urls.at(0).toEncoded().endsWith("Talks/Paris%20notes.m4a"));
    // Both paths are cleaned, so a trailing slash on the folder's address makes no difference.
    QCOMPARE(QDir::cleanPath(urls.at(1).toLocalFile()), QDir::cleanPath(lib.dir.filePath("Work")));
    // In this format each address ends with a carriage return and a line feed, and a blank in a
    // name is written as %20.
    QVERIFY(data->data("text/uri-list").contains("Paris%20notes.m4a\r\n"));
    QCOMPARE(lib.list->mimeDataForRows({}), nullptr);
}

void TestLibraryList::dropRules_data()
{
    QTest::addColumn<QString>("dragged"); // titles; empty: a file manager's drag of one file
    QTest::addColumn<bool>("fromThisView");
    QTest::addColumn<bool>("withFiles");
    QTest::addColumn<QString>("parent"); // empty: the root
    // A value from 0 up is a gap between the parent's children: 0 lies before the first, 1 before
    // the second.
    QTest::addColumn<int>("child");      // -1: onto the parent
    QTest::addColumn<int>("action");
    // Held as int, so the column needs no metatype for the enum and a failure prints the numbers.
    const int none = Qt::IgnoreAction, copy = Qt::CopyAction, move = Qt::MoveAction;
    QTest::newRow("self onto item") << "Meeting" << true << true << "Meeting" << -1 << none;
    QTest::newRow("onto a group") << "Idea" << true << true << "Work" << -1 << none;
    // The position between rows would be allowed; it is refused because a group can't be moved
    // into itself.
    QTest::newRow("into own subtree") << "Talks" << true << true << "Talks" << 1 << none;
    QTest::newRow("between rows of another group") << "Idea" << true << true << "Work" << 1 << move;
    QTest::newRow("at root") << "Meeting" << true << true << "" << 0 << move;
    QTest::newRow("foreign with files") << "" << false << true << "Talks" << 0 << copy;
    QTest::newRow("foreign onto item") << "" << false << true << "Talks" << -1 << none;
    // The reorder IDs count only for a drag that began in this view. From elsewhere the same
    // contents are treated as files, and so copied.
    QTest::newRow("forged reorder type with files") << "Meeting" << false << true << "" << 0 << copy;
    // Without files a drag from elsewhere offers nothing to import, whatever IDs it carries.
    QTest::newRow("forged reorder type alone") << "Meeting" << false << false << "" << 0 << none;
}

void TestLibraryList::dropRules()
{
    QFETCH(QString, dragged);
    QFETCH(bool, fromThisView);
    QFETCH(bool, withFiles);
    QFETCH(QString, parent);
    QFETCH(int, child);
    QFETCH(int, action);
    Library lib(m_recording);
    QVERIFY(lib.ok);
    std::unique_ptr<QMimeData> data = dragged.isEmpty() ? std::make_unique<QMimeData>() : lib.dragOf({dragged});
    if (!withFiles)
        data->removeFormat("text/uri-list");
    else if (dragged.isEmpty())
        data->setUrls({QUrl::fromLocalFile(m_recording)});
    const QModelIndex at = parent.isEmpty() ? QModelIndex() : lib.indexOf(parent);
    QCOMPARE(int(lib.list->validateDrop(data.get(), fromThisView, at, child)), action);
    QCOMPARE(int(lib.list->validateDrop(nullptr, fromThisView, at, child)), int(Qt::IgnoreAction));
}

void TestLibraryList::reorderFromThisView()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    // Between the rows of another group: moved there, its file follows.
    QStringList work = lib.childTitles("Work");
    // Position 1 means before the second child. The expected list is built from the group's
    // present order, so the case holds whichever recording comes first.
    work.insert(1, "Idea");
    auto data = lib.dragOf({"Idea"});
    QVERIFY(lib.list->acceptDrop(data.get(), true, lib.indexOf("Work"), 1));
    QCOMPARE(lib.childTitles("Work"), work);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(lib.dir.filePath("Work/Idea.m4a")), 10000);

    // Into its own subtree: nothing moves (and nothing is imported).
    const QStringList top = lib.childTitles("");
    const QStringList talks = lib.childTitles("Talks");
    data = lib.dragOf({"Talks"});
    // Accepted although nothing moves: the drop counts as handled, so it does not fall through to
    // an import of the library's own files.
    QVERIFY(lib.list->acceptDrop(data.get(), true, lib.indexOf("Talks"), 0));
    QCOMPARE(lib.childTitles(""), top);
    QCOMPARE(lib.childTitles("Talks"), talks);

    // The same contents from elsewhere: imported as files, never reordered.
    data = lib.dragOf({"Paris notes"});
    // Replaces the address with a file outside the library but keeps the reorder IDs. Only the
    // flag passed to acceptDrop then decides between a reorder and an import.
    data->setUrls({QUrl::fromLocalFile(m_recording)});
    QVERIFY(lib.list->acceptDrop(data.get(), false, QModelIndex(), 0));
    QCOMPARE(lib.childTitles("Talks"), talks);
    QTRY_VERIFY_WITH_TIMEOUT(lib.rowTitles().contains("template"), 10000);

    // A reorder a delegate refuses answers NO, and the dragged recordings (the library's
    // own files) are not imported again.
    lib.recorder.moveAnswer = false;
    const QStringList rows = lib.rowTitles();
    data = lib.dragOf({"Paris notes"});
    QVERIFY(!data->urls().isEmpty());
    QVERIFY(!lib.list->acceptDrop(data.get(), true, QModelIndex(), 0));
    // Read before the new scan is started, so that the wait ends with that scan and not with an
    // earlier one.
    const int scans = lib.manager->stats().scansLoaded;
    lib.manager->scanDocumentsFolder();
    QVERIFY(TestLibrary::waitForScan(*lib.manager, scans));
    // The fresh scan would turn a wrongly copied file into a new row; the folder is checked as
    // well, by name, below.
    QCOMPARE(lib.rowTitles(), rows);
    QCOMPARE(QDir(lib.dir.path()).entryList({"Paris notes*"}), QStringList());
}

void TestLibraryList::foreignDropsImport()
{
    // A file manager's drop as Qt delivers it: synthetic drag events on the viewport.
    Library lib(m_recording);
    QVERIFY(lib.ok);
    QTemporaryDir outside;
    const QString file = outside.filePath("Street interview.m4a");
    QVERIFY(QFile::copy(m_recording, file));
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(file)});
    QWidget* viewport = lib.view->viewport();
    const QRect rome = lib.view->visualRect(lib.indexOf("Rome talk"));
    const QPoint between(rome.center().x(), rome.top() + 1); // before Rome talk, in Talks

    // Sent in the order of a real drag: enter, moves, drop. The view gets them through its
    // viewport, where Qt delivers them for a scrolling widget.
    QDragEnterEvent enter(between, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &enter);
    QVERIFY(enter.isAccepted());
    // The same contents at the middle of the row mean a drop onto it, while one pixel below its
    // top edge means the gap before it.
    QDragMoveEvent overRow(rome.center(), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &overRow);
    QVERIFY2(!overRow.isAccepted(), "a drop onto a row is refused");
    QDragMoveEvent move(between, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &move);
    QVERIFY(move.isAccepted());
    QCOMPARE(move.dropAction(), Qt::CopyAction); // never Move, whatever is offered
    QDropEvent drop(QPointF(between), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &drop);
    QVERIFY(drop.isAccepted());
    QCOMPARE(drop.dropAction(), Qt::CopyAction);
    QTRY_VERIFY_WITH_TIMEOUT(lib.rowTitles().contains("Street interview"), 10000);
    // The gap lay before a child of Talks, so the import goes into that group and not to the top.
    QVERIFY(lib.childTitles("Talks").contains("Street interview"));
    QVERIFY(QFile::exists(lib.dir.filePath("Talks/Street interview.m4a")));
    QVERIFY2(QFile::exists(file), "the dropped file is copied, not moved");

    // A drop with no local file is refused.
    QMimeData remote;
    remote.setUrls({QUrl("https://example.com/a.m4a")});
    QDropEvent refused(QPointF(between), Qt::CopyAction, &remote, Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &refused);
    QVERIFY(!refused.isAccepted());
}

void TestLibraryList::searchModeDrops()
{
    Library lib(m_recording);
    QVERIFY(lib.ok);
    lib.search("talk");
    QVERIFY(lib.list->isShowingSearchResults());
    const QStringList talks = lib.childTitles("Talks");
    auto data = lib.dragOf({"Paris notes"});
    // The top level of the results is a list of hits and not a place in the library, so a reorder
    // there has no position to move to.
    QCOMPARE(lib.list->validateDrop(data.get(), true, QModelIndex(), 0), Qt::IgnoreAction);
    QVERIFY(!lib.list->acceptDrop(data.get(), true, QModelIndex(), 1));
    QCOMPARE(lib.childTitles("Talks"), talks);
    // Inside a shown group, a reorder still goes.
    QCOMPARE(lib.list->validateDrop(data.get(), true, lib.indexOf("Talks"), 2), Qt::MoveAction);

    // Files dropped at the root of the results go to the library's top.
    QTemporaryDir outside;
    const QString file = outside.filePath("Found later.m4a");
    QVERIFY(QFile::copy(m_recording, file));
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(file)});
    // Files need no position among the hits, so the same place that refuses a reorder accepts
    // them.
    QCOMPARE(lib.list->validateDrop(&files, false, QModelIndex(), 1), Qt::CopyAction);
    QVERIFY(lib.list->acceptDrop(&files, false, QModelIndex(), 1));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(lib.dir.filePath("Found later.m4a")), 10000);
    // Ends the search before looking in the library tree for the imported recording.
    lib.search(QString());
    QTRY_VERIFY_WITH_TIMEOUT(lib.childTitles("").contains("Found later"), 10000);
}

// Supplies main() with a QApplication, which these widgets need. The include after it holds Qt's
// generated code for a Q_OBJECT class that is declared in a source file.
QTEST_MAIN(TestLibraryList)
#include "tst_librarylist.moc"
