/*
 * Carries data from the tree to the view and user actions from the view to the delegates.
 * refresh() notes the selected IDs and the edited item, resets the model, then restores expansion,
 * editor and selection in that order; setting a table or a different data source runs it too.
 * Deletes, cuts, pastes and moves turn rows into item IDs or index paths and leave the work to the
 * delegates, while titles and expansion are written to the items directly. Three members break the
 * feedback loops: m_reloadingTable blocks nested refreshes, m_skipSelectionChangedNotification
 * silences selection notices, and m_committingCell hides the editor whose title is being stored.
 */
#include "TKTableController.h"

#include "LibraryListModel.h"
#include "TKLog.h"
#include "TKTableView.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeData>
#include <QUrl>

#include <algorithm>

// The model and the item delegate are children of the controller, so one pair serves every table
// set later and is destroyed with the controller.
TKTableController::TKTableController(Alerts& alerts, QObject* parent)
    : QObject(parent)
    , m_alerts(alerts)
    , m_model(new LibraryListModel(this))
    , m_itemDelegate(new TKTableViewItemDelegate(this, alerts, this))
{
}

TKTableController::~TKTableController()
{
    // The table can outlive the controller, so whatever it still holds of it is taken back here.
    // The actions are children of the table and would otherwise stay there with nothing connected.
    removeActions();
    // The handler and the model are cleared just when they are still this controller's own, so
    // that a successor already installed on the table keeps working.
    if (m_table && m_table->dropHandler() == this)
        m_table->setDropHandler(nullptr);
    if (m_table && m_table->model() == m_model)
        m_table->setModel(nullptr);
}

void TKTableController::installActions(TKTableView* table)
{
    auto make = [this, table](const QKeySequence& keys, void (TKTableController::*slot)()) {
        auto* action = new QAction(table);
        action->setShortcut(keys);
        // The shortcut works while the table or one of its child widgets has the focus, so Delete
        // or Ctrl+V in another part of the window does not reach the list.
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(action, &QAction::triggered, this, slot);
        table->addAction(action);
        return action;
    };
    m_deleteAction = make(QKeySequence::Delete, &TKTableController::deleteSelected);
    m_cutAction = make(QKeySequence::Cut, &TKTableController::cutSelected);
    m_pasteAction = make(QKeySequence::Paste, &TKTableController::pasteItems);
}

void TKTableController::removeActions()
{
    // A pointer is null when its action already went with the view, and deleting null does
    // nothing. Deleting the actions also resets the three members to null.
    for (QAction* action : {m_deleteAction.data(), m_cutAction.data(), m_pasteAction.data()})
        delete action;
}

void TKTableController::setTable(TKTableView* table)
{
    if (table == m_table)
        return;
    // The old table has to be released before m_table is overwritten: its actions, its signals to
    // this controller, its drop handler and its model. Otherwise two tables would drive the same
    // controller.
    removeActions();
    if (m_table) {
        disconnect(m_table, nullptr, this, nullptr);
        m_table->setDropHandler(nullptr);
        m_table->setModel(nullptr);
    }
    m_table = table;
    if (!table)
        return;
    table->setModel(m_model);
    table->setItemDelegate(m_itemDelegate);
    table->setDropHandler(this);
    installActions(table);
    table->setAllowChangeSelection(m_allowChangeSelection);
    // setModel gives the view a new selection model, so this connection has to follow it; made
    // earlier, it would listen to the selection model that was replaced.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TKTableController::viewSelectionChanged);
    connect(table, &QTreeView::expanded, this,
            [this](const QModelIndex& index) { itemExpansionChanged(index, true); });
    connect(table, &QTreeView::collapsed, this,
            [this](const QModelIndex& index) { itemExpansionChanged(index, false); });
    connect(table, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { doubleClick(m_table ? m_table->rowOfIndex(index) : -1); });
    refresh();
}

template <typename Call>
void TKTableController::forEachDelegate(Call call)
{
    // The round runs over a copy, and each delegate is looked up in the live list just before its
    // call. With A and B listed, if A removes B while being called, B is skipped; a delegate added
    // meanwhile waits for the next round.
    const QList<TKTableControllerDelegate*> snapshot = m_delegates;
    for (TKTableControllerDelegate* d : snapshot)
        if (m_delegates.contains(d))
            call(d);
}

void TKTableController::addDelegate(TKTableControllerDelegate* delegate)
{
    // Null and duplicates are ignored, so a delegate added twice is still called once a round, and
    // a single removal is enough.
    if (delegate && !m_delegates.contains(delegate))
        m_delegates.append(delegate);
}

void TKTableController::removeDelegate(TKTableControllerDelegate* delegate)
{
    m_delegates.removeAll(delegate);
}

TKTreeItemOldPtr TKTableController::currentGroup()
{
    return m_dataSource ? m_dataSource->data() : nullptr;
}

TKTreeItemOldPtr TKTableController::shownItem(const QString& ID)
{
    // The search is in the data source's tree and not among the view's rows, so an item inside a
    // collapsed group is found although it has no visible row.
    const TKTreeItemOldPtr root = currentGroup();
    return root && !ID.isEmpty() ? root->itemByID(ID) : nullptr;
}

void TKTableController::setAllowChangeSelection(bool allow)
{
    // The value is kept even without a table; setTable passes it on to the next one.
    m_allowChangeSelection = allow;
    if (m_table)
        m_table->setAllowChangeSelection(allow);
}

// ---- Reload ---------------------------------------------------------------------------------

void TKTableController::setDataSource(TKTableControllerDataSource* dataSource)
{
    if (m_dataSource == dataSource)
        return;
    m_dataSource = dataSource;
    refresh();
}

void TKTableController::refresh()
{
    // A refresh asked for during a reload or an expansion change is dropped, not queued, since it
    // would reset the model in the middle of that work.
    if (m_reloadingTable)
        return;
    // Selection and editor are remembered by ID, because the model indexes become invalid with the
    // reset and row numbers can shift.
    const QStringList selected = selectedItemsIDs();
    const QString editing = editingItemID();
    const TKTreeItemOldPtr root = currentGroup();
    m_reloadingTable = true;
    // The reset drops the open editor (without committing it) and the selection (without
    // a selection notice); both are put back below.
    m_model->reload(root);
    m_reloadingTable = false;
    TKLog::log("VIEW::Reloaded table for group \"%@\"", root ? root->title() : QString());
    // Expansion comes first: the editor and the selection are looked up among visible rows, and an
    // item in a group that is still collapsed would give row -1.
    updateExpansionState();
    if (!editing.isEmpty())
        beginEditingItemWithID(editing);
    // The selection returns silently, so a reload alone does not look to the delegates like a
    // choice by the user.
    selectItemsWithIDs(selected, false);
}

void TKTableController::updateExpansionState()
{
    if (!m_table)
        return;
    // The previous value is put back at the end instead of false, so that a call made within a
    // longer reload does not lift its block early.
    const bool wasReloading = m_reloadingTable;
    m_reloadingTable = true;
    applyExpansion(QModelIndex());
    m_reloadingTable = wasReloading;
}

void TKTableController::applyExpansion(const QModelIndex& parent)
{
    // Every group of the mirror, also inside collapsed ones, so that expanding a group by
    // hand shows its subgroups as they were left.
    const int rows = m_model->rowCount(parent);
    for (int r = 0; r < rows; ++r) {
        const QModelIndex index = m_model->index(r, 0, parent);
        if (!m_model->isGroupAt(index) || !m_model->hasChildren(index))
            continue;
        // This makes the view signal expanded or collapsed, which leads back to
        // itemExpansionChanged; there the item already has that state, so nothing is written.
        m_table->setExpanded(index, m_model->itemAt(index)->isExpanded());
        applyExpansion(index);
    }
}

void TKTableController::itemExpansionChanged(const QModelIndex& index, bool expanded)
{
    const TKTreeItemOldPtr item = m_model->itemAt(index);
    // A difference means that the user opened or closed the group. When the states agree, the
    // signal is the echo of applyExpansion and ends here.
    if (!item || item->isExpanded() == expanded)
        return;
    // The item's change notice makes the manager refresh the list: not now, the view
    // already shows the change.
    const bool wasReloading = m_reloadingTable;
    m_reloadingTable = true;
    item->setIsExpanded(expanded);
    m_reloadingTable = wasReloading;
}

// ---- Selection ------------------------------------------------------------------------------

QList<int> TKTableController::selectedRows() const
{
    QList<int> rows;
    if (!m_table || !m_table->selectionModel())
        return rows;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows()) {
        const int row = m_table->rowOfIndex(index);
        if (row >= 0)
            rows.append(row);
    }
    // The selection model promises no order. Sorting gives the order from the top, on which
    // selectedItemsIDs and chiefSelectedItem rely.
    std::sort(rows.begin(), rows.end());
    return rows;
}

QStringList TKTableController::selectedItemsIDs() const
{
    QStringList ids;
    for (int row : selectedRows()) {
        const QString ID = itemIDAtRow(row);
        if (!ID.isEmpty())
            ids.append(ID);
    }
    return ids;
}

TKTreeItemOldPtr TKTableController::chiefSelectedItem()
{
    // The chief item is that of the topmost selected row, whatever the order of clicking: with
    // rows 5 and 2 selected it is the one in row 2.
    const QStringList ids = selectedItemsIDs();
    return ids.isEmpty() ? nullptr : shownItem(ids.first());
}

void TKTableController::selectionChanged()
{
    forEachDelegate([this](TKTableControllerDelegate* d) { d->selectionChanged(this); });
}

void TKTableController::viewSelectionChanged()
{
    if (!m_skipSelectionChangedNotification)
        selectionChanged();
}

void TKTableController::deselectAll()
{
    // Clearing a selection makes the view's selection notice (viewSelectionChanged).
    if (m_table && m_table->selectionModel())
        m_table->selectionModel()->clearSelection();
}

void TKTableController::selectItemsWithIDs(const QStringList& ids, bool notify)
{
    // An empty list leaves the present selection as it is; deselectAll is the way to clear it.
    if (ids.isEmpty() || !m_table || !currentGroup())
        return;
    const bool wasSkipping = m_skipSelectionChangedNotification;
    // Set before deselectAll, because clearing emits its notice at once. The old value returns at
    // the end, so a nested call does not end an outer silence.
    m_skipSelectionChangedNotification = !notify;
    deselectAll();
    const QSet<QString> wanted(ids.begin(), ids.end());
    QSet<QString> found;
    QItemSelection selection;
    QModelIndex first;
    // Visible rows are searched, so an ID inside a collapsed group is passed over. If no ID has a
    // row, the selection stays cleared.
    const int rows = m_table->numberOfRows();
    for (int r = 0; r < rows; ++r) {
        // An item shown twice (in search mode) is selected in its first row.
        const QModelIndex index = m_table->indexAtRow(r);
        const QString ID = m_model->itemIDAt(index);
        if (!wanted.contains(ID) || found.contains(ID))
            continue;
        found.insert(ID);
        selection.select(index, index);
        if (!first.isValid())
            first = index;
    }
    if (!selection.isEmpty()) {
        QItemSelectionModel* sm = m_table->selectionModel();
        // NoUpdate moves the current index without touching the selection. The next call then
        // selects all found rows in one step, which makes one notice instead of one for each row.
        sm->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
        sm->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    m_skipSelectionChangedNotification = wasSkipping;
}

// ---- Rows -------------------------------------------------------------------------------------

QString TKTableController::itemIDAtRow(int row) const
{
    return m_table ? m_model->itemIDAt(m_table->indexAtRow(row)) : QString();
}

int TKTableController::rowForItemID(const QString& ID) const
{
    if (!m_dataSource || !m_table || ID.isEmpty())
        return -1;
    const int rows = m_table->numberOfRows();
    for (int r = 0; r < rows; ++r)
        if (m_model->itemIDAt(m_table->indexAtRow(r)) == ID)
            return r;
    return -1;
}

void TKTableController::scrollToItemWithID(const QString& ID, bool animated)
{
    Q_UNUSED(animated);
    const int row = rowForItemID(ID);
    // A row of 0 or more also proves that the table exists, since rowForItemID answers -1 without
    // one.
    if (row >= 0)
        m_table->scrollTo(m_table->indexAtRow(row));
}

// ---- Title editing ------------------------------------------------------------------------------

bool TKTableController::beginEditingItemWithID(const QString& ID)
{
    // An item of the tree that sits in a collapsed group passes this test but has no row;
    // rowForItemID then gives -1 and beginEditingRow answers false.
    if (ID.isEmpty() || !m_dataSource || !shownItem(ID))
        return false;
    return beginEditingRow(rowForItemID(ID));
}

bool TKTableController::beginEditingRow(int row)
{
    if (row < 0 || !m_table)
        return false;
    const QModelIndex index = m_table->indexAtRow(row);
    if (!index.isValid())
        return false;
    // An editor already open on this item is left alone, so the text typed so far is kept.
    if (TKTableViewCell* cell = editingCell()) {
        if (cell->data() == m_model->itemAt(index))
            return true; // already editing it
    }
    m_table->scrollTo(index);
    return m_table->beginEditing(index);
}

TKTableViewCell* TKTableController::editingCell() const
{
    // m_editingCell stays set after editing ends, so the cell itself is asked whether it is still
    // editing. The pointer turns null by itself when the cell is destroyed.
    return m_editingCell && m_editingCell->isEditingNow() ? m_editingCell.data() : nullptr;
}

QString TKTableController::editingItemID() const
{
    TKTableViewCell* cell = editingCell();
    // While a title is being stored, its cell counts as not editing. The refresh set off by the
    // rename then finds no ID here and does not reopen the editor.
    if (!cell || cell == m_committingCell || !cell->data())
        return {};
    return cell->data()->ID();
}

void TKTableController::cellDidBeginEditing(TKTableViewCell* cell)
{
    m_editingCell = cell;
}

QString TKTableController::cellNibNameForItem(const TKTreeItemOldPtr& item)
{
    if (!m_dataSource)
        return {};
    if (item && item->isGroup()) {
        const QString name = m_dataSource->groupCellNibName();
        if (!name.isEmpty())
            return name;
    }
    return m_dataSource->docCellNibName();
}

// ---- Drag and drop --------------------------------------------------------------------------

QStringList TKTableController::reorderIDs(const QMimeData* data)
{
    QStringList ids;
    if (!data || !data->hasFormat(kReorderType))
        return ids;
    // Malformed JSON gives an empty array and so an empty list. Elements that are not strings
    // become empty text and are skipped: ["a", 3, "b"] yields a and b.
    for (const QJsonValue& v : QJsonDocument::fromJson(data->data(kReorderType)).array()) {
        const QString ID = v.toString();
        if (!ID.isEmpty())
            ids.append(ID);
    }
    return ids;
}

QStringList TKTableController::droppedFiles(const QMimeData* data)
{
    QStringList files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl& url : data->urls()) {
        const QString host = url.host();
        // A file URL can name another machine as its host; such a URL passes isLocalFile but is
        // left out here.
        if (url.isLocalFile() && (host.isEmpty() || host == QLatin1String("localhost")))
            files.append(url.toLocalFile());
    }
    return files;
}

QMimeData* TKTableController::mimeDataForRows(const QModelIndexList& rows)
{
    QJsonArray ids;
    for (const QModelIndex& index : rows) {
        const QString ID = m_model->itemIDAt(index);
        if (!ID.isEmpty())
            ids.append(ID);
    }
    // Without any ID there is nothing to drag, so no data object is made. Otherwise the new object
    // has no parent and passes to the caller.
    if (ids.isEmpty())
        return nullptr;
    auto* data = new QMimeData;
    data->setData(kReorderType, QJsonDocument(ids).toJson(QJsonDocument::Compact));
    return data;
}

bool TKTableController::isShowingSearchResults()
{
    // The results group lists its hits without taking them as its children.
    const TKTreeItemOldPtr root = currentGroup();
    if (!root)
        return false;
    // One top item whose parent is not the root is enough to tell a results list; an empty tree
    // counts as an ordinary one.
    for (const TKTreeItemOldPtr& child : root->childItems())
        if (child && child->parent() != root)
            return true;
    return false;
}

TKIndexPath TKTableController::dropTargetPath(const QModelIndex& parent, int childIndex) const
{
    // Below an item with path 2, a drop before child 3 gives the path 2, 3; at the root the same
    // drop gives just 3. A childIndex of -1 becomes 0, the first place.
    const int index = childIndex < 0 ? 0 : childIndex;
    const TKTreeItemOldPtr item = m_model->itemAt(parent);
    return item ? item->indexPath().indexPathByAddingIndex(index) : TKIndexPath(index);
}

Qt::DropAction TKTableController::validateDrop(const QMimeData* data, bool fromThisView, const QModelIndex& parent,
                                               int childIndex)
{
    if (!data || childIndex < 0)
        return Qt::IgnoreAction;
    if (fromThisView && data->hasFormat(kReorderType)) {
        const TKTreeItemOldPtr target = m_model->itemAt(parent);
        // No item at the parent index means a drop at the root, which cannot lie inside a dragged
        // item, so the subtree test is not needed.
        if (!target)
            return isShowingSearchResults() ? Qt::IgnoreAction : Qt::MoveAction;
        for (const QString& ID : reorderIDs(data)) {
            const TKTreeItemOldPtr item = shownItem(ID);
            // A group cannot move into itself or its own descendants. One such item refuses the
            // whole drag, even if the others could move.
            if (item && (item == target || item->itemByID(target->ID())))
                return Qt::IgnoreAction;
        }
        return Qt::MoveAction;
    }
    // This also catches reorder data from another view: it is judged by its local files alone and
    // refused when it has none.
    return droppedFiles(data).isEmpty() ? Qt::IgnoreAction : Qt::CopyAction;
}

bool TKTableController::acceptDrop(const QMimeData* data, bool fromThisView, const QModelIndex& parent, int childIndex)
{
    if (!fromThisView || !data || !data->hasFormat(kReorderType))
        return false;
    const TKTreeItemOldPtr target = m_model->itemAt(parent);
    if (!target && isShowingSearchResults())
        return false; // root positions of the results are not places of the library
    QList<TKIndexPath> paths;
    for (const QString& ID : reorderIDs(data)) {
        const TKTreeItemOldPtr item = shownItem(ID);
        // IDs no longer in the tree and items that contain the target are left out one by one,
        // while the rest still move.
        if (!item || (target && (item == target || item->itemByID(target->ID()))))
            continue;
        paths.append(item->indexPath());
    }
    if (paths.isEmpty())
        return true;
    // The target and the source paths are all worked out before any delegate is called, so they
    // describe the same tree, the one before the move.
    const TKIndexPath to = dropTargetPath(parent, childIndex);
    const QList<TKTableControllerDelegate*> delegates = m_delegates;
    return TKTableControllerAnswers::stopAtFirstNo(
        delegates, [&](TKTableControllerDelegate* d) { return d->moveItemsAtPaths(paths, to); });
}

bool TKTableController::cellShouldEndEditing(TKTableViewCell* cell)
{
    if (!cell)
        return true;
    // The item is looked up again by ID, so the title goes to the one in the present tree; if it
    // has gone, nothing is renamed, but the delegates are still asked.
    if (const TKTreeItemOldPtr item = cell->data() ? shownItem(cell->data()->ID()) : nullptr) {
        // The rename's change notice reloads the list: the editor being committed is no
        // longer an open rename to restore.
        m_committingCell = cell;
        // The title is stored before the delegates are asked, so they already see the new one. A
        // NO keeps the editor open but does not take the title back.
        item->setTitle(cell->title());
        m_committingCell = nullptr;
    }
    const QList<TKTableControllerDelegate*> delegates = m_delegates;
    const bool answer = TKTableControllerAnswers::allYes(
        delegates, [cell](TKTableControllerDelegate* d) { return d->cellShouldEndEditing(cell); });
    // Editing goes on after a NO; the reload that followed the rename may have dropped the
    // editor, so it opens again on the item.
    if (!answer && !cell->isEditingNow() && cell->data())
        beginEditingItemWithID(cell->data()->ID());
    return answer;
}

// ---- Actions ---------------------------------------------------------------------------------

void TKTableController::doubleClick(int row)
{
    Q_UNUSED(row);
}

void TKTableController::deleteSelected()
{
    deleteItemsConfirmed(selectedItemsIDs());
}

void TKTableController::deleteItemsConfirmed(const QStringList& ids)
{
    if (ids.isEmpty())
        return;
    // The IDs are already in hand, so clearing the selection loses nothing, and no deleted item is
    // still selected when the delegates remove it.
    deselectAll();
    forEachDelegate([&](TKTableControllerDelegate* d) { d->deleteItemsWithIDs(ids); });
}

void TKTableController::cutSelected()
{
    // With nothing selected the delegates are not called, so an empty cut cannot disturb what they
    // hold from an earlier one. The selection itself stays.
    const QStringList ids = selectedItemsIDs();
    if (ids.isEmpty())
        return;
    forEachDelegate([&](TKTableControllerDelegate* d) { d->cutItemsWithIDs(ids); });
}

void TKTableController::pasteItems()
{
    // Neither a selection nor a target is passed; where the items go is left to the delegates.
    forEachDelegate([](TKTableControllerDelegate* d) { d->pasteItems(); });
}

void TKTableController::emptyCutPasteBuffer()
{
    forEachDelegate([](TKTableControllerDelegate* d) { d->emptyCutPasteBuffer(); });
}
