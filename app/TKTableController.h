#pragma once
// The controller of the library list's outline: it shows its data source's tree in a
// TKTableView through LibraryListModel, keeps the selection, the expansion and an open
// title editor across reloads, and turns the user's actions into calls on a non-owning
// list of delegates (TKTableControllerDelegate). The library manager is its data source
// and one delegate; the recorder screen is the other delegate.
//
// Rows are visual rows of the view (the visible rows from the top). Items are addressed by
// ID across reloads. refresh() is synchronous: the list is current when it returns.
//
// Drag and drop: a drag of rows carries their IDs as a JSON array under kReorderType (and,
// in DocManagerViewController, their files as text/uri-list). A reorder is taken only from
// this view; while search results are shown, reorders at the root are refused.
//
// The list's actions are QActions of the view: Delete (deleteSelected), Ctrl+X
// (cutSelected) and Ctrl+V (pasteItems).
//
// Main thread only.

#include "TKSearchField.h"
#include "TKTableControllerProtocols.h"
#include "TKTableView.h"
#include "TKTableViewCell.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

class Alerts;
class LibraryListModel;
class TKTableViewItemDelegate;

#include <QAction>

class TKTableController : public QObject,
                          public TKTableControllerInterface,
                          public TKTableViewCellDelegate,
                          public TKTableViewDropHandler {
    Q_OBJECT
public:
    // The drag type of a reorder within the list.
    static inline const QString kReorderType = QStringLiteral("com.tarnwick.LocalReorderPboardType");

    explicit TKTableController(Alerts& alerts, QObject* parent = nullptr);
    ~TKTableController() override;

    // The outline view (not owned); the controller sets its model and item delegate.
    void setTable(TKTableView* table);
    TKTableView* table() const { return m_table; }
    LibraryListModel* model() const { return m_model; }

    // TKTableControllerInterface
    void refresh() override;
    TKTreeItemOldPtr currentGroup() override;
    TKTreeItemOldPtr chiefSelectedItem() override;
    TKSearchField* searchField() override { return m_searchField; }
    // Not owned (the field belongs to its parent widget).
    void setSearchField(TKSearchField* field) override { m_searchField = field; }
    void addDelegate(TKTableControllerDelegate* delegate) override;
    void removeDelegate(TKTableControllerDelegate* delegate) override;
    // Takes the data source and shows its tree at once.
    void setDataSource(TKTableControllerDataSource* dataSource) override;
    TKTableControllerDataSource* dataSource() const { return m_dataSource; }

    // While false (a recording runs) the user can neither select rows nor collapse groups.
    void setAllowChangeSelection(bool allow);
    bool allowChangeSelection() const { return m_allowChangeSelection; }
    // True while the controller reloads the rows or sets their expansion itself.
    bool reloadingTable() const { return m_reloadingTable; }

    // ---- Selection -----------------------------------------------------------------------
    // The IDs of the selected rows' items in row order (empty: none selected).
    QStringList selectedItemsIDs() const;
    // Replaces the selection by the shown rows of these IDs; with notify, the delegates hear
    // of it (and first of the cleared selection). Nothing for an empty list or no tree.
    void selectItemsWithIDs(const QStringList& ids, bool notify);
    // Clears the selection; the delegates hear of it unless a silent selection runs.
    void deselectAll();
    // The selected visual rows, ascending.
    QList<int> selectedRows() const;
    // Tells every delegate selectionChanged(this).
    void selectionChanged();

    // ---- Rows ----------------------------------------------------------------------------
    // Null text for a row out of range.
    QString itemIDAtRow(int row) const;
    // The first visual row showing the item; -1 without data source, view, ID, or when the
    // shown tree has no such item or it has no visible row.
    int rowForItemID(const QString& ID) const;
    void scrollToItemWithID(const QString& ID, bool animated);
    // Expands or collapses every group row as its item's isExpanded says.
    void updateExpansionState();

    // ---- Title editing -------------------------------------------------------------------
    bool beginEditingItemWithID(const QString& ID);
    bool beginEditingRow(int row);
    // The ID of the item whose title is being edited; null when none is (or while the
    // editor's own title is being applied).
    QString editingItemID() const;
    // The open title editor's cell, or null.
    TKTableViewCell* editingCell() const;

    // TKTableViewCellDelegate: applies the title to the shown tree's item, then asks every
    // delegate (the AND of their answers, YES when none answers).
    bool cellShouldEndEditing(TKTableViewCell* cell) override;
    void cellDidBeginEditing(TKTableViewCell* cell) override;
    // The data source's cell names: groupCellNibName for groups (docCellNibName when it
    // gives none), docCellNibName for the others.
    QString cellNibNameForItem(const TKTreeItemOldPtr& item) override;

    // ---- Drag and drop (TKTableViewDropHandler) --------------------------------------------
    // The reorder list: the rows' item IDs as a JSON array under kReorderType.
    QMimeData* mimeDataForRows(const QModelIndexList& rows) override;
    // In order: no data, or a drop onto a row: refused. A reorder (kReorderType from this
    // view): refused at the root while search results are shown and when the target lies in
    // a dragged item's subtree (the item included), else Move. Anything else: Copy when it
    // carries local files, else refused.
    Qt::DropAction validateDrop(const QMimeData* data, bool fromThisView, const QModelIndex& parent,
                                int childIndex) override;
    // Carries out a reorder from this view: moveItemsAtPaths on the delegates (stopping at
    // the first NO; NO when none answers); YES when nothing is left to move. False for
    // anything else.
    bool acceptDrop(const QMimeData* data, bool fromThisView, const QModelIndex& parent, int childIndex) override;
    // Whether the shown tree is a search result (its top rows are not its own children).
    bool isShowingSearchResults();
    // The live index path a drop before the shown child row `childIndex` of `parent`
    // (invalid: the root; -1: onto it, the index 0) addresses; hidden children count.
    TKIndexPath dropTargetPath(const QModelIndex& parent, int childIndex) const;

    // The view's actions (Delete, Ctrl+X, Ctrl+V); null before setTable.
    QAction* deleteAction() const { return m_deleteAction; }
    QAction* cutAction() const { return m_cutAction; }
    QAction* pasteAction() const { return m_pasteAction; }

    // ---- Actions ---------------------------------------------------------------------------
    // The reorder IDs a drag carries (empty: none or malformed).
    static QStringList reorderIDs(const QMimeData* data);
    // The local files a drag carries (file URLs with an empty or "localhost" host).
    static QStringList droppedFiles(const QMimeData* data);

    // Deletes the selected items (no confirmation here; see DocManagerViewController).
    virtual void deleteSelected();
    // Deselects all first (the delegates hear that nothing is selected), then asks every
    // delegate to delete the items. Nothing for an empty list.
    void deleteItemsConfirmed(const QStringList& ids);
    void cutSelected();
    void pasteItems();
    void emptyCutPasteBuffer();

protected:
    // A row was double-clicked (nothing here).
    virtual void doubleClick(int row);

    // The delegates that are still listed, for one round of calls (a delegate may remove
    // itself or others while it is called).
    template <typename Call>
    void forEachDelegate(Call call);
    const QList<TKTableControllerDelegate*>& delegates() const { return m_delegates; }

    Alerts& m_alerts;

private:
    void viewSelectionChanged();
    void itemExpansionChanged(const QModelIndex& index, bool expanded);
    void applyExpansion(const QModelIndex& parent);
    // The shown tree's item with the ID, or null.
    TKTreeItemOldPtr shownItem(const QString& ID);
    void installActions(TKTableView* table);
    void removeActions();

    QPointer<TKTableView> m_table;
    LibraryListModel* m_model;
    TKTableViewItemDelegate* m_itemDelegate;
    QPointer<TKSearchField> m_searchField;
    TKTableControllerDataSource* m_dataSource = nullptr;
    QList<TKTableControllerDelegate*> m_delegates;
    QPointer<TKTableViewCell> m_editingCell;
    QPointer<TKTableViewCell> m_committingCell; // the cell whose title is being applied
    // Children of the view, which may go first.
    QPointer<QAction> m_deleteAction;
    QPointer<QAction> m_cutAction;
    QPointer<QAction> m_pasteAction;
    bool m_reloadingTable = false;
    bool m_allowChangeSelection = true;
    bool m_skipSelectionChangedNotification = false;
};
