/*
 * Shows a tree as a transparent outline, numbers its visible rows from the top, can lock selection
 * and collapsing, and routes drags and drops to a handler. Row numbers come from a cache: model
 * changes, expanding and collapsing mark it stale, and the next row query rebuilds it. The mouse,
 * key and selection overrides check one lock flag before passing on to QTreeView. For a drop, a
 * viewport point becomes a parent and child index, the handler judges that pair, and the resulting
 * indicator is painted over the rows.
 */
#include "TKTableView.h"

#include "OutlineRowView.h"

#include <QDrag>
#include <QDragMoveEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

TKTableView::TKTableView(QWidget* parent)
    : QTreeView(parent)
{
    setHeaderHidden(true);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setExpandsOnDoubleClick(false);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    // See-through: the parent's background shows behind the rows, whose cells paint light
    // text. The row view paints the selection (drawRow); the style paints none.
    setFrameShape(QFrame::NoFrame);
    viewport()->setAutoFillBackground(false);
    QPalette p = palette();
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::AlternateBase, Qt::transparent);
    p.setColor(QPalette::Highlight, Qt::transparent);
    setPalette(p);
    // Expanding or collapsing changes which rows are visible without any model signal, so the
    // cache needs these two as well.
    connect(this, &QTreeView::expanded, this, &TKTableView::invalidateRows);
    connect(this, &QTreeView::collapsed, this, &TKTableView::invalidateRows);
}

void TKTableView::setModel(QAbstractItemModel* model)
{
    if (QAbstractItemModel* old = this->model())
        disconnect(old, nullptr, this, nullptr);
    QTreeView::setModel(model);
    invalidateRows();
    if (!model)
        return;
    connect(model, &QAbstractItemModel::modelReset, this, &TKTableView::invalidateRows);
    connect(model, &QAbstractItemModel::layoutChanged, this, &TKTableView::invalidateRows);
    connect(model, &QAbstractItemModel::rowsInserted, this, &TKTableView::invalidateRows);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &TKTableView::invalidateRows);
    connect(model, &QAbstractItemModel::rowsMoved, this, &TKTableView::invalidateRows);
}

void TKTableView::ensureRows() const
{
    if (m_rowsValid)
        return;
    m_rows.clear();
    m_rowOf.clear();
    if (QAbstractItemModel* m = model()) {
        // Pre-order over the expanded rows; an explicit stack keeps deep trees off the call stack.
        QList<QModelIndex> stack;
        // Children are pushed last to first so that the first is popped next. With A (expanded,
        // holding A1 and A2) and B at the root, the stack starts as B, A; popping A pushes A2, A1,
        // and the rows come out as A 0, A1 1, A2 2, B 3.
        for (int r = m->rowCount(rootIndex()) - 1; r >= 0; --r)
            stack.append(m->index(r, 0, rootIndex()));
        while (!stack.isEmpty()) {
            const QModelIndex index = stack.takeLast();
            m_rowOf.insert(index, int(m_rows.size()));
            m_rows.append(index);
            if (isExpanded(index))
                for (int r = m->rowCount(index) - 1; r >= 0; --r)
                    stack.append(m->index(r, 0, index));
        }
    }
    m_rowsValid = true;
}

int TKTableView::numberOfRows() const
{
    ensureRows();
    return int(m_rows.size());
}

QModelIndex TKTableView::indexAtRow(int row) const
{
    ensureRows();
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : QModelIndex();
}

int TKTableView::rowOfIndex(const QModelIndex& index) const
{
    if (!index.isValid())
        return -1;
    ensureRows();
    // The cache holds column 0 only, so an index from another column is mapped to its row's first
    // cell before the lookup.
    return m_rowOf.value(index.siblingAtColumn(0), -1);
}

int TKTableView::rowAtPoint(const QPoint& point) const
{
    return rowOfIndex(indexAt(point));
}

bool TKTableView::beginEditing(const QModelIndex& index)
{
    // AllEditTriggers makes the view pass over its own trigger setting, which is NoEditTriggers
    // here. The model must still flag the item as editable and enabled.
    return index.isValid() && edit(index, QAbstractItemView::AllEditTriggers, nullptr);
}

QItemSelectionModel::SelectionFlags TKTableView::selectionCommand(const QModelIndex& index, const QEvent* event) const
{
    if (!m_allowChangeSelection)
        return QItemSelectionModel::NoUpdate;
    return QTreeView::selectionCommand(index, event);
}

bool TKTableView::isOnExpandedBranch(const QPoint& point) const
{
    const QModelIndex index = indexAt(point);
    if (!index.isValid() || !isExpanded(index))
        return false;
    // The indicator sits in the indentation left of the item's own rectangle.
    const QRect rect = visualRect(index);
    // With the item's rectangle starting at x 40, a point at 25 is on the branch and one at 45 is
    // not; the whole indentation counts, not just the arrow.
    return isRightToLeft() ? point.x() > rect.right() : point.x() < rect.left();
}

void TKTableView::mousePressEvent(QMouseEvent* event)
{
    // Only expanded rows are held back: a press beside a collapsed one reaches the base class,
    // which can still open it.
    if (!m_allowChangeSelection && isOnExpandedBranch(event->position().toPoint())) {
        event->accept();
        return;
    }
    QTreeView::mousePressEvent(event);
}

void TKTableView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!m_allowChangeSelection && isOnExpandedBranch(event->position().toPoint())) {
        event->accept();
        return;
    }
    QTreeView::mouseDoubleClickEvent(event);
}

void TKTableView::keyPressEvent(QKeyEvent* event)
{
    if (!m_allowChangeSelection) {
        const int key = event->key();
        // QTreeView collapses the current row on these two keys. Left also moves from a child to
        // its parent, and that move is lost while locked.
        if (key == Qt::Key_Left || key == Qt::Key_Minus) {
            event->accept();
            return;
        }
    }
    QTreeView::keyPressEvent(event);
}

// ---- Drag and drop ----------------------------------------------------------------------------

void TKTableView::dropPosition(const QPoint& point, QModelIndex* parent, int* childIndex) const
{
    const QModelIndex index = indexAt(point);
    if (!index.isValid()) {
        *parent = rootIndex();
        *childIndex = model() ? model()->rowCount(rootIndex()) : 0;
        return;
    }
    const QRect rect = visualRect(index);
    // For a row 30 pixels high with top 60, QRect::bottom() is 89 and a quarter is 7: y 60 to 66
    // means before the row, 83 to 89 after it, and 67 to 82 onto it. After an expanded group means
    // as its next sibling, not as its first child.
    const int quarter = rect.height() / 4;
    if (point.y() < rect.top() + quarter) {
        *parent = index.parent();
        *childIndex = index.row();
    } else if (point.y() > rect.bottom() - quarter) {
        *parent = index.parent();
        *childIndex = index.row() + 1;
    } else {
        *parent = index;
        *childIndex = -1;
    }
}

void TKTableView::startDrag(Qt::DropActions supportedActions)
{
    Q_UNUSED(supportedActions);
    if (!m_dropHandler || !selectionModel())
        return;
    QModelIndexList rows = selectionModel()->selectedRows();
    // selectedRows() promises no visual order. A selected row inside a collapsed group has number
    // -1 and sorts first.
    std::sort(rows.begin(), rows.end(),
              [this](const QModelIndex& a, const QModelIndex& b) { return rowOfIndex(a) < rowOfIndex(b); });
    QMimeData* data = rows.isEmpty() ? nullptr : m_dropHandler->mimeDataForRows(rows);
    if (!data)
        return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    // Copy only, also inside the list (its drops are reorders whatever the action is called);
    // the base class would remove the source rows after a Move.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

Qt::DropAction TKTableView::dragOver(QDropEvent* event)
{
    const QRect oldIndicator = m_dropIndicator;
    m_dropIndicator = QRect();
    Qt::DropAction action = Qt::IgnoreAction;
    if (m_dropHandler && (event->possibleActions() & Qt::CopyAction)) {
        QModelIndex parent;
        int child = -1;
        const QPoint point = event->position().toPoint();
        dropPosition(point, &parent, &child);
        action = m_dropHandler->validateDrop(event->mimeData(), event->source() == this, parent, child);
        if (action != Qt::IgnoreAction) {
            const QModelIndex at = indexAt(point);
            const int width = viewport()->width();
            if (child < 0) {
                m_dropIndicator = visualRect(at);
            } else if (at.isValid()) {
                const QRect r = visualRect(at);
                // Both sides of a gap between siblings give the same line: after a row with bottom
                // 89, y is 90, and before the next row, whose top is 90, it is 90 too; the bar
                // covers 89 and 90. Below the last row there is no row to measure, so an allowed
                // drop there shows no indicator.
                const int y = child == at.row() ? r.top() : r.bottom() + 1;
                m_dropIndicator = QRect(r.left(), y - 1, width - r.left(), 2);
            }
        }
    }
    if (m_dropIndicator != oldIndicator)
        viewport()->update();
    return action;
}

void TKTableView::dragEnterEvent(QDragEnterEvent* event)
{
    // Accepted for any contents the handler may take; each position is judged on moving.
    if (m_dropHandler && event->mimeData()
        && (event->mimeData()->hasUrls() || !event->mimeData()->formats().isEmpty())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
        // The result is ignored: refusing the enter event would stop the move events, and a later
        // position may be allowed. The call is here to set the indicator.
        dragOver(event);
        return;
    }
    event->ignore();
}

void TKTableView::dragMoveEvent(QDragMoveEvent* event)
{
    if (dragOver(event) == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    // The handler may have answered MoveAction for a reorder; the drag source is told Copy
    // regardless, so it has no cause to remove what was dragged.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TKTableView::dragLeaveEvent(QDragLeaveEvent* event)
{
    m_dropIndicator = QRect();
    viewport()->update();
    event->accept();
}

void TKTableView::dropEvent(QDropEvent* event)
{
    m_dropIndicator = QRect();
    viewport()->update();
    if (!m_dropHandler || !(event->possibleActions() & Qt::CopyAction)) {
        event->ignore();
        return;
    }
    QModelIndex parent;
    int child = -1;
    dropPosition(event->position().toPoint(), &parent, &child);
    const bool fromThisView = event->source() == this;
    if (m_dropHandler->validateDrop(event->mimeData(), fromThisView, parent, child) == Qt::IgnoreAction
        || !m_dropHandler->acceptDrop(event->mimeData(), fromThisView, parent, child)) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TKTableView::paintEvent(QPaintEvent* event)
{
    QTreeView::paintEvent(event);
    if (m_dropIndicator.isEmpty())
        return;
    QPainter painter(viewport());
    painter.setPen(QPen(palette().color(QPalette::Link), 2));
    painter.setBrush(Qt::NoBrush);
    // Half of the 2-pixel pen falls outside the outline, so the 1-pixel inset keeps the vertical
    // sides within the rectangle.
    painter.drawRect(m_dropIndicator.adjusted(1, 0, -1, 0));
}

void TKTableView::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Painted before the cells so their text lands on top, and from x 0 across the viewport so the
    // indentation is filled too.
    if (selectionModel() && selectionModel()->isSelected(index))
        OutlineRowView::drawSelection(painter, QRect(0, option.rect.top(), viewport()->width(), option.rect.height()));
    QTreeView::drawRow(painter, option, index);
}
