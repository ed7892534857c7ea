#pragma once
// The outline view of the library list: a see-through QTreeView without header or frame,
// edited only from code, with rows counted in visual order (the visible rows from the top,
// as the user sees them).
//
// While selection changes are locked (a recording runs), clicks and keys select nothing and
// expanded groups cannot be collapsed by the user; code still selects, expands and
// collapses.
//
// Drag and drop: the view drags its selected rows with the mime data its drop handler makes
// and offers only the Copy action (a file manager offered Move would move recordings out of
// the library folder). Drops land between rows (the upper or lower quarter of a row), onto
// a row (its middle) or after the last row at the root; the drop handler decides and
// carries them out, hearing whether the drag comes from this view.
//
// Main thread only.

#include <QList>
#include <QHash>
#include <QModelIndex>
#include <QTreeView>

class QMimeData;

// What the view asks about drags and drops (the list controller answers).
class TKTableViewDropHandler {
public:
    virtual ~TKTableViewDropHandler() = default;
    // The drag's contents for these rows (column 0, visual order); null: no drag.
    virtual QMimeData* mimeDataForRows(const QModelIndexList& rows) = 0;
    // A drop of the data under `parent` (invalid: the root) before its child row
    // `childIndex`, or onto `parent` itself for -1: IgnoreAction (refused), CopyAction
    // (files) or MoveAction (a reorder).
    virtual Qt::DropAction validateDrop(const QMimeData* data, bool fromThisView, const QModelIndex& parent,
                                        int childIndex) = 0;
    // Carries the drop out; false: refused or failed.
    virtual bool acceptDrop(const QMimeData* data, bool fromThisView, const QModelIndex& parent, int childIndex) = 0;
};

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

    // Not owned; null: no drags and no drops.
    TKTableViewDropHandler* dropHandler() const { return m_dropHandler; }
    void setDropHandler(TKTableViewDropHandler* handler) { m_dropHandler = handler; }
    // Where a drop at the viewport point lands (see TKTableViewDropHandler::validateDrop).
    void dropPosition(const QPoint& point, QModelIndex* parent, int* childIndex) const;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // Fills the whole width of a selected row (OutlineRowView) under its cells.
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    void invalidateRows() { m_rowsValid = false; }
    void ensureRows() const;
    // Whether the point lies on the expand/collapse indicator of an expanded row.
    bool isOnExpandedBranch(const QPoint& point) const;

    // The drop the drag over the viewport would make (IgnoreAction: none), and where it is shown.
    Qt::DropAction dragOver(QDropEvent* event);

    TKTableViewDropHandler* m_dropHandler = nullptr;
    QRect m_dropIndicator; // empty: none shown
    bool m_allowChangeSelection = true;
    mutable bool m_rowsValid = false;
    mutable QList<QModelIndex> m_rows; // cache of the visual rows, dropped at every layout change
    mutable QHash<QModelIndex, int> m_rowOf;
};
