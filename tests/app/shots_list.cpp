// murmelo_shots_list OUTDIR: shows the recorder window on a small library it makes and saves
// a PNG of its library list in each state: a rename in progress, a group expanded with its
// recordings, the delete confirmation, a search with hits, and a drag over the list. Run by
// scripts/screenshots.sh under the test services and a private X server.
#include "Alerts.h"
#include "AppDelegate.h"
#include "DocManagerViewController.h"
#include "M4AFileConverter.h"
#include "RecorderViewController.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKRecorder.h"
#include "TKSearchController.h"
#include "TKSearchField.h"
#include "TKTableView.h"
#include "ScreenShots.h"
#include "TestLibrary.h"

#include <QApplication>
#include <QDir>
#include <QDragMoveEvent>
#include <QElapsedTimer>
#include <QLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {
using ScreenShots::settle;
using ScreenShots::waitFor;

// The window and what floats over it (the alert), from the screen.
bool shoot(const QWidget& window, const QString& folder, const QString& name, const QWidget* over = nullptr)
{
    if (!over)
        settle();
    QRect area = window.frameGeometry();
    if (over)
        area = area.united(over->frameGeometry());
    return ScreenShots::save(folder, name, area.adjusted(-30, -30, 30, 30));
}

} // namespace

int main(int argc, char* argv[])
{
    ScreenShots::Walker walker(argc, argv);
    if (walker.out.isEmpty())
        return 2;
    const QString& out = walker.out;
    ScreenShots::Library lib;
    if (!lib.add(QStringLiteral("Team meeting.m4a"), 40.0) || !lib.add(QStringLiteral("Lecture notes.m4a"), 75.0)
        || !lib.add(QStringLiteral("Trip to Rome/Colosseum.m4a"), 8.0)
        || !lib.add(QStringLiteral("Trip to Rome/Forum.m4a"), 5.0)
        || !lib.add(QStringLiteral("Interviews/Street.m4a"), 3.0) || !lib.open())
        return 1;
    TKDocumentManager& manager = *lib.manager;
    MessageBoxAlerts alerts; // the real confirmation box
    RecorderWindow window;
    RecorderViewController* screen = ScreenShots::showRecorderWindow(window, lib.collaborators(alerts));
    DocManagerViewController* list = screen->docManagerViewController();
    auto* view = screen->findChild<TKTableView*>(QStringLiteral("docManagerOutlineView"));
    const TKTreeItemOldPtr root = manager.rawData();
    const TKTreeItemOldPtr rome = TestLibrary::childTitled(root, QStringLiteral("Trip to Rome"));
    const TKTreeItemOldPtr lecture = TestLibrary::childTitled(root, QStringLiteral("Lecture notes"));
    int failures = 0;

    // A rename in progress.
    list->selectItemsWithIDs({lecture->ID()}, true);
    if (list->beginEditingItemWithID(lecture->ID())) {
        QLineEdit* field = list->editingCell()->titleField();
        field->setFocus();
        field->setText(QStringLiteral("Lecture notes, week 3"));
    }
    failures += !shoot(window, out, QStringLiteral("list-1-rename"));
    if (TKTableViewCell* cell = list->editingCell())
        cell->titleField()->setText(lecture->title()); // unchanged: Return only closes it
    if (TKTableViewCell* cell = list->editingCell()) {
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(cell->titleField(), &enter);
    }

    // A group expanded with its recordings, one selected.
    rome->setIsExpanded(true);
    list->refresh();
    list->selectItemsWithIDs({TestLibrary::childTitled(rome, QStringLiteral("Forum"))->ID()}, true);
    failures += !shoot(window, out, QStringLiteral("list-2-group-expanded"));

    // The delete confirmation: shot while the box is up, then cancelled.
    QTimer::singleShot(800, [&] {
        QWidget* box = QApplication::activeModalWidget();
        failures += !shoot(window, out, QStringLiteral("list-3-delete-confirmation"), box ? box : &window);
        if (box)
            box->close();
    });
    list->deleteSelected();

    // A drag of a recording over the list, between two rows of the group.
    {
        const QModelIndex target = view->indexAtRow(list->rowForItemID(TestLibrary::childTitled(rome, QStringLiteral("Colosseum"))->ID()));
        std::unique_ptr<QMimeData> data(list->mimeDataForRows(QModelIndexList{view->indexAtRow(list->rowForItemID(lecture->ID()))}));
        const QRect r = view->visualRect(target);
        const QPoint at(r.center().x(), r.top() + 2);
        QDragEnterEvent enter(at, Qt::CopyAction, data.get(), Qt::LeftButton, {});
        QApplication::sendEvent(view->viewport(), &enter);
        QDragMoveEvent move(at, Qt::CopyAction, data.get(), Qt::LeftButton, {});
        QApplication::sendEvent(view->viewport(), &move);
        failures += !shoot(window, out, QStringLiteral("list-4-drag"));
        QDragLeaveEvent leave;
        QApplication::sendEvent(view->viewport(), &leave);
    }

    // A search with hits.
    auto* field = screen->findChild<TKSearchField*>(QStringLiteral("searchField"));
    field->setText(QStringLiteral("o"));
    manager.searchField(field, field->text());
    failures += !shoot(window, out, QStringLiteral("list-5-search-hits"));

    manager.rawData()->setModified(false, true);
    return failures ? 1 : 0;
}
