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

class TKTableController : public QObject, public TKTableControllerInterface, public TKTableViewCellDelegate {
    Q_OBJECT
public:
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

    // ---- Actions ---------------------------------------------------------------------------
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

    Alerts& m_alerts;

private:
    void viewSelectionChanged();
    void itemExpansionChanged(const QModelIndex& index, bool expanded);
    void applyExpansion(const QModelIndex& parent);
    // The shown tree's item with the ID, or null.
    TKTreeItemOldPtr shownItem(const QString& ID);

    QPointer<TKTableView> m_table;
    LibraryListModel* m_model;
    TKTableViewItemDelegate* m_itemDelegate;
    QPointer<TKSearchField> m_searchField;
    TKTableControllerDataSource* m_dataSource = nullptr;
    QList<TKTableControllerDelegate*> m_delegates;
    QPointer<TKTableViewCell> m_editingCell;
    QPointer<TKTableViewCell> m_committingCell; // the cell whose title is being applied
    bool m_reloadingTable = false;
    bool m_allowChangeSelection = true;
    bool m_skipSelectionChangedNotification = false;
};
