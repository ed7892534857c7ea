#pragma once
// The library list's outline view: a (see-through) TKTableView with a context menu on rows
// only, which keeps the selection while it is locked (a recording runs): a click on no row
// is swallowed and no menu opens.
// The right button is the context click (Ctrl+click toggles the selection, as on Linux).
//
// Main thread only.

#include "TKTableView.h"

#include <QMenu>
#include <QPointer>


class TransparentOutlineView : public TKTableView {
    Q_OBJECT
public:
    explicit TransparentOutlineView(QWidget* parent = nullptr);

    // The rows' context menu (not owned; null: none).
    QMenu* menu() const { return m_menu; }
    void setMenu(QMenu* menu) { m_menu = menu; }
    // The menu a context click at the viewport point opens: null on no row, without a
    // menu, or while the selection is locked.
    QMenu* menuForPoint(const QPoint& point) const;
    // The visual row of the last context click (-1: none yet or not on a row).
    int clickedRow() const { return m_clickedRow; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QPointer<QMenu> m_menu;
    int m_clickedRow = -1;
};
