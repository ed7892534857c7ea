/*
 * Decides which presses and context clicks reach TKTableView or open the menu, by the row under
 * the pointer and by allowChangeSelection.
 */
#include "TransparentOutlineView.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>

TransparentOutlineView::TransparentOutlineView(QWidget* parent)
    : TKTableView(parent)
{
}

QMenu* TransparentOutlineView::menuForPoint(const QPoint& point) const
{
    // m_menu is a QPointer, so a menu deleted elsewhere reads as null here.
    if (!m_menu || !allowChangeSelection() || rowAtPoint(point) < 0)
        return nullptr;
    return m_menu;
}

void TransparentOutlineView::mousePressEvent(QMouseEvent* event)
{
    if (!allowChangeSelection() && rowAtPoint(event->position().toPoint()) < 0) {
        event->accept();
        return;
    }
    TKTableView::mousePressEvent(event);
}

void TransparentOutlineView::contextMenuEvent(QContextMenuEvent* event)
{
    // Context events of the viewport arrive here in viewport coordinates.
    const QPoint point = event->pos();
    // Stored before the menu is chosen, so a menu action finds it set, and a click that opens
    // nothing updates it too.
    m_clickedRow = rowAtPoint(point);
    QMenu* menu = menuForPoint(point);
    if (!menu) {
        event->accept();
        return;
    }
    menu->popup(event->globalPos());
    event->accept();
}
