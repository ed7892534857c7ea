/*
 * Paints one translucent fill; the painter's own pen and brush stay unchanged.
 */
#include "OutlineRowView.h"

#include "TKHelpers.h"

#include <QPainter>

void OutlineRowView::drawSelection(QPainter* painter, const QRect& rect)
{
    painter->fillRect(rect, colorWithRGBA(90, 90, 90, 0.8));
}
