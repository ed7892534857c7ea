#include "TKTableView.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>

TKTableView::TKTableView(QWidget* parent)
    : QTreeView(parent)
{
    setHeaderHidden(true);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setExpandsOnDoubleClick(false);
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
    return m_rowOf.value(index.siblingAtColumn(0), -1);
}

int TKTableView::rowAtPoint(const QPoint& point) const
{
    return rowOfIndex(indexAt(point));
}

bool TKTableView::beginEditing(const QModelIndex& index)
{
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
    return isRightToLeft() ? point.x() > rect.right() : point.x() < rect.left();
}

void TKTableView::mousePressEvent(QMouseEvent* event)
{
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
        if (key == Qt::Key_Left || key == Qt::Key_Minus) {
            event->accept();
            return;
        }
    }
    QTreeView::keyPressEvent(event);
}
