/*
 * Turns the line edit's own signals and focus events into calls on one optional listener. The
 * first user edit after a focus-in asks for permission in userEdited; a yes sets m_editing, which
 * stays set until a real loss of focus. The text saved at focus-in is what a refused edit goes
 * back to.
 */
#include "TKSearchField.h"

#include "TKHelpers.h"

#include <QFocusEvent>
#include <QPainter>
#include <QSignalBlocker>

TKSearchField::TKSearchField(QWidget* parent)
    : QLineEdit(parent)
    , m_customPlaceholderText(tr("Search"))
{
    setFrame(false);
    setTextMargins(4, 0, 4, 0);
    connect(this, &QLineEdit::textEdited, this, &TKSearchField::userEdited);
    connect(this, &QLineEdit::returnPressed, this, [this] {
        if (m_crossDelegate)
            m_crossDelegate->searchFieldSearchButtonClicked(this);
    });
}

void TKSearchField::setCustomPlaceholderText(const QString& text)
{
    if (isEqualStrings(text, m_customPlaceholderText, true))
        return;
    m_customPlaceholderText = text;
    update();
}

QFont TKSearchField::placeholderFont() const
{
    QFont f(QStringLiteral("Helvetica"));
    f.setPixelSize(13);
    return f;
}

QRect TKSearchField::placeholderRect() const
{
    const QFontMetrics metrics(placeholderFont());
    const int tw = metrics.horizontalAdvance(m_customPlaceholderText);
    const int th = metrics.height();
    // A field 200 wide with a text 40 wide starts it at x = 80. A text wider than the field gets a
    // negative x, so it is cut at both ends.
    return QRect((width() - tw) / 2, (height() - th) / 2, tw, th);
}

void TKSearchField::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colorWithRGBA(100, 100, 100, 1.0), 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the 1-pixel line exactly on the outermost pixels; on whole
    // coordinates it would be smeared over two.
    painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 3, 3);
    if (text().isEmpty() && !m_customPlaceholderText.isEmpty()) {
        painter.setFont(placeholderFont());
        painter.setPen(colorWithRGBA(200, 200, 200, 1.0));
        painter.drawText(placeholderRect(), Qt::AlignLeft | Qt::AlignTop, m_customPlaceholderText);
    }
}

void TKSearchField::userEdited(const QString& text)
{
    if (!m_editing) {
        if (m_crossDelegate && !m_crossDelegate->searchFieldShouldBeginEditing(this)) {
            // Refused: the edit is undone, silently.
            const QSignalBlocker blocker(this);
            // m_editing stays false here, so the next edit asks again.
            setText(m_textBeforeEditing);
            return;
        }
        m_editing = true;
        if (m_crossDelegate)
            m_crossDelegate->searchFieldTextDidBeginEditing(this);
    }
    if (m_crossDelegate)
        m_crossDelegate->searchFieldTextDidChange(this, text);
}

void TKSearchField::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    if (!m_editing)
        m_textBeforeEditing = text();
}

void TKSearchField::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    // A menu or another window taking the focus for a moment does not end editing.
    if (!m_editing || event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason)
        return;
    // Cleared before the calls, so a listener that asks isEditing() already gets false.
    m_editing = false;
    if (m_crossDelegate) {
        m_crossDelegate->searchFieldShouldEndEditing(this);
        // Tested again because the call before may have removed the listener.
        if (m_crossDelegate)
            m_crossDelegate->searchFieldTextDidEndEditing(this);
    }
}
