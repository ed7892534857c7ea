#include "TKSearchField.h"

#include <QFocusEvent>

TKSearchField::TKSearchField(QWidget* parent)
    : QLineEdit(parent)
{
    setPlaceholderText(tr("Search"));
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (m_crossDelegate)
            m_crossDelegate->searchFieldTextDidChange(this, text);
    });
    connect(this, &QLineEdit::returnPressed, this, [this] {
        if (m_crossDelegate)
            m_crossDelegate->searchFieldSearchButtonClicked(this);
    });
}

void TKSearchField::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    if (m_editing)
        return;
    m_editing = true;
    if (m_crossDelegate)
        m_crossDelegate->searchFieldShouldBeginEditing(this);
}

void TKSearchField::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    // A menu or another window taking the focus for a moment does not end editing.
    if (!m_editing || event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason)
        return;
    m_editing = false;
    if (m_crossDelegate) {
        m_crossDelegate->searchFieldShouldEndEditing(this);
        if (m_crossDelegate)
            m_crossDelegate->searchFieldTextDidEndEditing(this);
    }
}
