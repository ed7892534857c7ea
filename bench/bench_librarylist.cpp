// Benchmarks of the library list:
//   list-refresh-scaling: one refresh of the list (mirror rebuild, model reset, expansion
//     and selection restored, on a shown TKTableView) with 10,000 recordings in 300 groups,
//     divided by 10 times the same with 1,000 recordings in 30 groups: a refresh must grow
//     linearly with the library.
//   search-keystroke: the main-thread time of one search (the library manager's
//     updateFilteredData with a search text, plus the list refresh it causes) over 10,000
//     recordings with titles, notes and marker titles, divided by a bare loop testing the
//     same strings for the text without regard to case.
//   list-rename-refresh: the main-thread time of a rename in a 10,000-recording library,
//     from Return in the title editor to the list shown again (the title written, the
//     library manager's notice and the refreshes it causes), divided by one refresh of the
//     same list: a rename costs a few refreshes, never a walk per item.

#include "DocManagerViewController.h"
#include "Document.h"
#include "DocumentInfoFactory.h"
#include "FakeAlerts.h"
#include "TKDocumentManager.h"
#include "TKMarker.h"
#include "TKSearchController.h"
#include "TKSearchField.h"
#include "TKTableView.h"
#include "TestLibrary.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

class TreeSource : public TKTableControllerDataSource {
public:
    TKTreeItemOldPtr data() override { return root; }
    TKTreeItemOldPtr root;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// `count` recordings in `groups` groups; with `rich`, each with notes and two markers.
DocumentPtr makeTree(int count, int groups, bool rich)
{
    DocumentPtr root = DocumentInfoFactory::docInfo();
    root->setIsGroup(true);
    root->beginMultipleChanges();
    for (int g = 0; g < groups; ++g) {
        DocumentPtr group = DocumentInfoFactory::docInfo();
        group->setIsGroup(true);
        group->setTitle(QStringLiteral("Group %1").arg(g));
        group->setIsExpanded(g % 3 != 0);
        for (int r = 0; r < count / groups; ++r) {
            DocumentPtr doc = DocumentInfoFactory::docInfo();
            const int n = g * (count / groups) + r;
            doc->setTitle(QStringLiteral("Recording %1 about the weekly planning").arg(n));
            if (rich) {
                doc->setDescription(QStringLiteral("Notes of meeting %1: budget, hiring and the roadmap%2")
                                        .arg(n)
                                        .arg(n % 100 == 0 ? QStringLiteral(" with the quarterly forecast") : QString()));
                for (int m = 0; m < 2; ++m) {
                    TKMarkerPtr marker = TKMarker::marker();
                    marker->setTitle(QStringLiteral("Marker %1 of %2").arg(m).arg(n));
                    marker->setOffset(m * 10.0);
                    doc->markers()->addChild(marker);
                }
            }
            group->addChild(doc);
        }
        root->addChild(group);
    }
    root->endMultipleChanges();
    root->setModified(false, true);
    return root;
}

struct ShownList {
    ShownList()
    {
        view = new TKTableView(&window);
        window.resize(320, 600);
        view->resize(320, 600);
        list = new DocManagerViewController(alerts, &window);
        list->setTable(view);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            qWarning("bench: the list window was not exposed");
    }
    FakeAlerts alerts;
    QWidget window;
    TKTableView* view = nullptr;
    DocManagerViewController* list = nullptr;
};

// Median time of one refresh with ten selected recordings.
double refreshNs(int count, int groups)
{
    ShownList shown;
    TreeSource source;
    source.root = makeTree(count, groups, false);
    shown.list->setDataSource(&source);
    shown.list->refresh();
    QStringList ids;
    const TKTreeItemOldList all = source.root->childItems();
    for (int i = 1; i <= 10; ++i)
        ids.append(all.at((i * 7) % all.size())->childItems().first()->ID());
    shown.list->selectItemsWithIDs(ids, false);
    std::vector<double> times;
    for (int i = 0; i < 15; ++i) {
        QElapsedTimer t;
        t.start();
        shown.list->refresh();
        shown.view->numberOfRows(); // the rows as they now stand
        times.push_back(double(t.nsecsElapsed()));
        QCoreApplication::processEvents(); // paint in between, as the application would
    }
    if (shown.list->selectedItemsIDs().size() < 5)
        std::fprintf(stderr, "selection was not restored\n");
    return median(times);
}

void listRefreshScaling()
{
    refreshNs(1000, 30); // warm-up
    const double small = refreshNs(1000, 30);
    const double large = refreshNs(10000, 300);
    std::printf("list-refresh-scaling: %.2f (goal <= 1.5)\n", large / (10 * small));
}

void searchKeystroke()
{
    QTemporaryDir dir;
    TKSearchControllerInterface::setFactory([] { return std::make_unique<TKSearchController>(); });
    TKDocumentManager manager(TestLibrary::quietConfig(dir.path()));
    TKSearchControllerInterface::setFactory({});
    if (!TestLibrary::waitForScan(manager, 0)) {
        std::fprintf(stderr, "no first scan\n");
        return;
    }
    ShownList shown;
    TKSearchField field(&shown.window);
    shown.list->setSearchField(&field);
    manager.setTableController(shown.list);

    // The library: 10,000 recordings in 100 groups under the live root.
    const DocumentPtr source = makeTree(10000, 100, true);
    DocumentPtr root = manager.rawData();
    root->beginMultipleChanges();
    for (const TKTreeItemOldPtr& g : source->childItems()) {
        source->deleteChild(g);
        root->addChild(g);
    }
    root->endMultipleChanges();
    root->setModified(false, true);

    QStringList strings; // what a search reads
    for (const TKTreeItemOldPtr& g : root->childItems()) {
        strings.append(g->title());
        for (const TKTreeItemOldPtr& c : g->childItems()) {
            auto doc = std::static_pointer_cast<Document>(c);
            strings.append(doc->title());
            for (const TKTreeItemOldPtr& m : doc->markers()->childItems())
                strings.append(m->title());
            strings.append(doc->description());
        }
    }

    const QString text = QStringLiteral("quarterly");
    field.setText(text);
    std::vector<double> searchTimes;
    std::vector<double> loopTimes;
    int hits = 0;
    for (int i = 0; i < 11; ++i) {
        QElapsedTimer t;
        t.start();
        manager.updateFilteredData();
        searchTimes.push_back(double(t.nsecsElapsed()));
        QCoreApplication::processEvents();

        t.start();
        int found = 0;
        for (const QString& s : strings)
            found += s.contains(text, Qt::CaseInsensitive) ? 1 : 0;
        loopTimes.push_back(double(t.nsecsElapsed()));
        hits = found;
    }
    if (shown.view->numberOfRows() != hits)
        std::fprintf(stderr, "search shows %d rows for %d hits\n", shown.view->numberOfRows(), hits);
    std::printf("search-keystroke: %.2f (goal <= 3)\n", median(searchTimes) / median(loopTimes));
    manager.setTableController(nullptr);
    root->setModified(false, true);
}

void listRenameRefresh()
{
    QTemporaryDir dir;
    TKDocumentManager manager(TestLibrary::quietConfig(dir.path()));
    if (!TestLibrary::waitForScan(manager, 0)) {
        std::fprintf(stderr, "no first scan\n");
        return;
    }
    ShownList shown;
    manager.setTableController(shown.list);
    const DocumentPtr source = makeTree(10000, 100, false);
    DocumentPtr root = manager.rawData();
    root->beginMultipleChanges();
    for (const TKTreeItemOldPtr& g : source->childItems()) {
        source->deleteChild(g);
        root->addChild(g);
    }
    root->endMultipleChanges();
    root->setModified(false, true);
    manager.updateFilteredData();
    QCoreApplication::processEvents();

    std::vector<double> refreshTimes;
    std::vector<double> renameTimes;
    const TKTreeItemOldPtr group = root->childItems().at(1); // an expanded one
    for (int i = 0; i < 11; ++i) {
        QElapsedTimer t;
        t.start();
        shown.list->refresh();
        shown.view->numberOfRows();
        refreshTimes.push_back(double(t.nsecsElapsed()));
        QCoreApplication::processEvents();

        const TKTreeItemOldPtr doc = group->childItems().at(i);
        if (!shown.list->beginEditingItemWithID(doc->ID()) || !shown.list->editingCell()) {
            std::fprintf(stderr, "no title editor\n");
            return;
        }
        QLineEdit* field = shown.list->editingCell()->titleField();
        field->setText(QStringLiteral("Renamed %1").arg(i));
        t.start();
        QTest::keyClick(field, Qt::Key_Return);
        shown.view->numberOfRows();
        renameTimes.push_back(double(t.nsecsElapsed()));
        if (doc->title() != QStringLiteral("Renamed %1").arg(i) || shown.list->editingCell())
            std::fprintf(stderr, "rename %d did not end as it should\n", i);
        QCoreApplication::processEvents();
    }
    std::printf("list-rename-refresh: %.2f (goal <= 3)\n", median(renameTimes) / median(refreshTimes));
    manager.setTableController(nullptr);
    root->setModified(false, true);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    listRefreshScaling();
    searchKeystroke();
    listRenameRefresh();
    return 0;
}
