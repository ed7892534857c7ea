/*
 * Draws a placeholder in an empty, editable plain text editor and signals the loss of focus; the
 * setters and state changes request a repaint, and paintEvent decides from the current state
 * whether the placeholder shows.
 */
#include "TKTextView.h"

#include <QPainter>

TKTextView::TKTextView(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("commentsView"));
}

void TKTextView::setPlaceholder(const QString& placeholder)
{
    m_placeholder = placeholder;
    viewport()->update();
}

QColor TKTextView::placeholderColor()
{
    // An invalid colour means unset: passing one to setPlaceholderColor brings the palette's
    // colour back.
    if (!m_placeholderColor.isValid())
        m_placeholderColor = palette().color(QPalette::PlaceholderText);
    return m_placeholderColor;
}

void TKTextView::setPlaceholderColor(const QColor& color)
{
    m_placeholderColor = color;
    viewport()->update();
}

void TKTextView::setEditable(bool editable)
{
    setReadOnly(!editable);
    // Must follow setReadOnly, which sets interaction flags of its own and would leave read-only
    // text selectable by mouse.
    setTextInteractionFlags(editable ? Qt::TextEditorInteraction : Qt::NoTextInteraction);
    viewport()->update();
}

void TKTextView::paintEvent(QPaintEvent* event)
{
    QPlainTextEdit::paintEvent(event);
    if (!document()->isEmpty() || m_placeholder.isEmpty() || isReadOnly())
        return;
    // Where the first typed letter would stand.
    const qreal margin = document()->documentMargin();
    const QPointF origin = contentOffset() + QPointF(margin, margin);
    QPainter painter(viewport());
    painter.setFont(font());
    painter.setPen(placeholderColor());
    const QRectF area(origin, QSizeF(viewport()->width() - 2 * margin, viewport()->height() - origin.y()));
    painter.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_placeholder);
}

void TKTextView::focusInEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusInEvent(event);
    viewport()->update();
}

void TKTextView::focusOutEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusOutEvent(event);
    viewport()->update();
    // Fires on any loss of focus, including to a popup menu or another window, whether or not the
    // text changed.
    emit editingEnded();
}

void TKTextView::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ReadOnlyChange)
        viewport()->update();
}
