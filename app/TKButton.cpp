/*
 * Paints an optional image beneath a push button and tells a delegate when the pointer enters or
 * leaves. m_isPressed picks the image: a left press sets it, and a click or the pointer leaving
 * clears it, each followed by a repaint.
 */
#include "TKButton.h"

#include "TKHelpers.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

TKButton::TKButton(QWidget* parent)
    : QPushButton(parent)
{
    setObjectName(QStringLiteral("button"));
    setTitleColor(colorWithRGBA(0, 0, 0, 1.0));
    // Connected first, so the flag is down before anyone else hears of the click.
    connect(this, &QAbstractButton::clicked, this, [this] {
        m_isPressed = false;
        update();
    });
}

void TKButton::setStretchableImage(const QPixmap& image)
{
    // Copies of one pixmap share a key and cause no repaint; equal pixels loaded separately count
    // as new.
    if (image.cacheKey() == m_stretchableImage.cacheKey())
        return;
    m_stretchableImage = image;
    update();
}

void TKButton::setAltStretchableImage(const QPixmap& image)
{
    m_altStretchableImage = image;
}

void TKButton::setTitleColor(const QColor& color)
{
    m_titleColor = color;
    // An invalid colour is still stored and returned by titleColor, while the palette keeps the
    // last valid one.
    if (!color.isValid())
        return;
    QPalette pal = palette();
    pal.setColor(QPalette::ButtonText, color);
    setPalette(pal);
    update();
}

void TKButton::setTitle(const QString& title)
{
    setText(title);
    // Any other colour must therefore be set after the title.
    setTitleColor(colorWithRGBA(0, 0, 0, 1.0));
}

void TKButton::paintEvent(QPaintEvent* event)
{
    const QPixmap& image = m_isPressed ? m_altStretchableImage : m_stretchableImage;
    if (!image.isNull()) {
        // Scoped so that this painter ends before the base class or the style painter opens its
        // own on the widget.
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(rect(), image);
    }
    if (!isFlat()) {
        QPushButton::paintEvent(event);
        return;
    }
    // A flat button draws only its title and icon over the image: no panel, not even a
    // sunken one while pressed.
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    painter.drawControl(QStyle::CE_PushButtonLabel, option);
}

void TKButton::enterEvent(QEnterEvent* event)
{
    QPushButton::enterEvent(event);
    if (m_delegate)
        m_delegate->mouseEnteredInBtn(this);
}

void TKButton::leaveEvent(QEvent* event)
{
    // Dragging back in does not set the flag again; that takes a new press.
    m_isPressed = false;
    QPushButton::leaveEvent(event);
    update();
    if (m_delegate)
        m_delegate->mouseExitFromBtn(this);
}

void TKButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_isPressed = true;
    QPushButton::mousePressEvent(event);
    update();
}
