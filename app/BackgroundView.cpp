/*
 * Keeps a value only when it differs from the current one and then asks for a repaint; painting
 * tries the image first and falls back to the colour.
 */
#include "BackgroundView.h"

#include <QPaintEvent>
#include <QPainter>

BackgroundView::BackgroundView(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("backgroundView"));
}

void BackgroundView::setImage(const QPixmap& image)
{
    // Copies of a pixmap share their cache key, so setting the same image again costs no repaint.
    if (image.cacheKey() == m_image.cacheKey())
        return;
    m_image = image;
    update();
}

void BackgroundView::setColor(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void BackgroundView::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    QPainter painter(this);
    if (!m_image.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(rect(), m_image);
    } else if (m_color.isValid()) {
        painter.fillRect(event->rect(), m_color);
    }
}
