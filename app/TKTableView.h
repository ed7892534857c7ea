#pragma once
// The outline view of the library list: a QTreeView without header, edited only from code,
// with rows counted in visual order (the visible rows from the top, as the user sees them).
//
// While selection changes are locked (a recording runs), clicks and keys select nothing and
// expanded groups cannot be collapsed by the user; code still selects, expands and
// collapses.
//
// Main thread only.

#include <QList>
#include <QHash>
#include <QModelIndex>
#include <QTreeView>

class TKTableView : public QTreeView {
    Q_OBJECT
public:
    explicit TKTableView(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model) override;

    bool allowChangeSelection() const { return m_allowChangeSelection; }
    void setAllowChangeSelection(bool allow) { m_allowChangeSelection = allow; }

    // Visual rows: the visible rows from the top (children of collapsed rows are not rows).
    int numberOfRows() const;
    // Invalid for a row out of range.
    QModelIndex indexAtRow(int row) const;
    // -1 when the index is not a visible row.
    int rowOfIndex(const QModelIndex& index) const;
    // The visual row at a point of the viewport, -1 for none.
    int rowAtPoint(const QPoint& point) const;

    // Opens the item delegate's editor on the index (whatever the edit triggers); false when
    // no editor opened.
    bool beginEditing(const QModelIndex& index);

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void invalidateRows() { m_rowsValid = false; }
    void ensureRows() const;
    // Whether the point lies on the expand/collapse indicator of an expanded row.
    bool isOnExpandedBranch(const QPoint& point) const;

    bool m_allowChangeSelection = true;
    mutable bool m_rowsValid = false;
    mutable QList<QModelIndex> m_rows; // cache of the visual rows, dropped at every layout change
    mutable QHash<QModelIndex, int> m_rowOf;
};
